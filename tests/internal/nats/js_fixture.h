// Shared by the tests of the parts under the consumer (the responder, the puller, the backlog
// poller): a private nats-server, an engine-side client bound to its stream, and a connection
// of the test's own with its JetStream context, in the form those parts take.
#pragma once

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <memory>
#include <utility>

#include "internal/nats/libnats.h"
#include "tests/support/nats/js_client.h"
#include "tests/support/nats/nats_server.h"

namespace keystrel::nats {

class JetStreamFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }
  void TearDown() override {
    jsCtx_Destroy(js_.js);
    natsConnection_Destroy(js_.conn);
  }

  // Starts the server with `options`, then the client and the connection of js_.
  void StartServer(keystrel::testing::NatsServerOptions options) {
    auto server = keystrel::testing::NatsServer::Start(std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto client = server_->Client();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    ASSERT_EQ(natsConnection_ConnectTo(&js_.conn, server_->Url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js_.js, js_.conn, nullptr), NATS_OK);
  }

  std::unique_ptr<keystrel::testing::NatsServer> server_;
  std::unique_ptr<keystrel::testing::JetStreamClient> client_;
  JetStreamContext js_;
};

}  // namespace keystrel::nats
