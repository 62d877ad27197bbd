/*
 * Lets a trace propagator read remote trace context straight from the caller's header map, through
 * a short-lived carrier that holds only a reference to it.
 */
#include "runkit/nats/header_carrier.h"

namespace runkit::nats {

std::string natsHeaderCarrier::Get(std::string_view key) const {
  auto it = headers_.find(key);
  if (it == headers_.end() || it->second.empty()) return "";
  return it->second.front();
}

void natsHeaderCarrier::Set(std::string_view key, std::string_view value) {
  auto it = headers_.find(key);
  if (it == headers_.end()) {
    headers_.emplace(std::string(key), std::vector<std::string>{std::string(value)});
  } else {
    // assign drops the earlier values, so {"a", "b"} set to "c" leaves {"c"}, which is what Get
    // then returns.
    it->second.assign(1, std::string(value));
  }
}

std::vector<std::string> natsHeaderCarrier::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(headers_.size());
  for (const auto& [name, values] : headers_) keys.push_back(name);
  return keys;
}

Context ExtractNatsTraceContext(const Context& ctx, NatsHeaders& headers) {
  natsHeaderCarrier carrier(headers);
  return GetTextMapPropagator()->Extract(ctx, carrier);
}

}  // namespace runkit::nats
