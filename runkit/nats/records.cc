#include "runkit/nats/records.h"

namespace runkit::nats {

Status DecodeCommand(std::string_view, WorkflowCommand&) { return Fail("not built yet"); }
std::string EncodeResponse(const ServiceResponse&) { return "{}"; }

}  // namespace runkit::nats
