// The two process-wide request observers: tracing and request metrics see the same requests,
// each installed and removed on its own, with the metrics scope nested inside the tracing one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runkit/http/client.h"
#include "tests/runkit/http/recording_server.h"

namespace runkit::http {
namespace {

// Writes every event to a shared journal as "<name> start <url>", "<name> end <status>" or
// "<name> end error"; adds the header "X-Seen-By: <name>" to the request it starts.
class JournalObserver final : public RequestObserver {
 public:
  JournalObserver(std::string name, std::vector<std::string>& journal)
      : name_(std::move(name)), journal_(journal) {}

  std::unique_ptr<RequestScope> Start(const Context&, Request& req) override {
    std::string seen;
    for (const auto& [n, v] : req.headers) {
      if (n == "X-Seen-By") seen += " after " + v;
    }
    journal_.push_back(name_ + " start " + req.url + seen);
    req.headers.emplace_back("X-Seen-By", name_);
    return std::make_unique<Scope>(name_, journal_);
  }

 private:
  class Scope final : public RequestScope {
   public:
    Scope(std::string name, std::vector<std::string>& journal)
        : name_(std::move(name)), journal_(journal) {}
    void End(long status, const Error* transport_error) override {
      journal_.push_back(name_ + " end " +
                         (transport_error ? std::string("error") : std::to_string(status)));
    }

   private:
    std::string name_;
    std::vector<std::string>& journal_;
  };

  std::string name_;
  std::vector<std::string>& journal_;
};

class ObserversTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  void TearDown() override {
    SetRequestObserver(nullptr, ObserverSlot::kTracing);
    SetRequestObserver(nullptr, ObserverSlot::kMetrics);
  }

  Result<Response> get(const std::string& path, bool observe = true) {
    Request req;
    req.url = server_.URL(path);
    req.observe = observe;
    return Send(Context::Background(), req);
  }

  RecordingServer server_;
  std::vector<std::string> journal_;
  JournalObserver tracing_{"tracing", journal_};
  JournalObserver metrics_{"metrics", journal_};
};

TEST_F(ObserversTest, BothSlotsSeeEachRequestMetricsNestedInsideTracing) {
  SetRequestObserver(&tracing_, ObserverSlot::kTracing);
  SetRequestObserver(&metrics_, ObserverSlot::kMetrics);
  ASSERT_TRUE(get("/a"));
  const std::string url = server_.URL("/a");
  EXPECT_EQ(journal_, (std::vector<std::string>{"tracing start " + url,
                                                "metrics start " + url + " after tracing",
                                                "metrics end 200", "tracing end 200"}));
  // What the observers added went out on the one request.
  auto sent = server_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].headers.contains("x-seen-by"));
}

TEST_F(ObserversTest, EachSlotIsInstalledAndRemovedOnItsOwn) {
  struct Case {
    bool tracing, metrics, observe;
    std::vector<std::string> journal;
  };
  const std::string url = server_.URL("/b");
  const Case cases[] = {
      {false, true, true, {"metrics start " + url, "metrics end 200"}},
      {true, false, true, {"tracing start " + url, "tracing end 200"}},
      {true, true, false, {}},
      {false, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tracing " << c.tracing << " metrics " << c.metrics
                                      << " observe " << c.observe);
    journal_.clear();
    SetRequestObserver(c.tracing ? &tracing_ : nullptr);  // the tracing slot is the default
    SetRequestObserver(c.metrics ? &metrics_ : nullptr, ObserverSlot::kMetrics);
    ASSERT_TRUE(get("/b", c.observe));
    EXPECT_EQ(journal_, c.journal);
  }
}

TEST_F(ObserversTest, ATransportFailureEndsBothScopesWithTheError) {
  SetRequestObserver(&tracing_, ObserverSlot::kTracing);
  SetRequestObserver(&metrics_, ObserverSlot::kMetrics);
  Request req;
  req.url = "http://127.0.0.1:1/nothing-listens";
  EXPECT_FALSE(Send(Context::Background(), req));
  ASSERT_EQ(journal_.size(), 4u);
  EXPECT_EQ(journal_[2], "metrics end error");
  EXPECT_EQ(journal_[3], "tracing end error");
}

}  // namespace
}  // namespace runkit::http
