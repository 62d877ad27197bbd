// The error codes the transport answers with itself, for any command; the operations' codes
// are in internal/service/error_codes.h, whose list holds these too.
#pragma once

namespace keystrel::nats {

inline constexpr char kInvalidCommand[] = "invalid_command";       // an unreadable command
inline constexpr char kHandlerError[] = "handler_error";           // no answer was made
inline constexpr char kResponseTooLarge[] = "response_too_large";  // too large to publish
inline constexpr char kDeliveryLimitExceeded[] = "delivery_limit_exceeded";  // delivered too often

}  // namespace keystrel::nats
