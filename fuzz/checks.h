// The properties keystrel's fuzz targets check, one function per target. Each takes arbitrary
// bytes, runs the code under test on them, and returns "" when every property held or a text
// naming the one that broke. A crash, a sanitizer report or a hang is a failure too.
//
// The libFuzzer targets (fuzz/fuzz_*.cc) abort on a non-empty answer; the regression suite
// (tests/fuzz_regressions) replays the saved inputs through the same functions.
#pragma once

#include <string>
#include <string_view>

namespace keystrel::fuzz {

// runkit::nats::DecodeCommand: a decoded command re-encodes (as the response that echoes it)
// to valid JSON holding the same identifiers; decoding is deterministic and resets its output;
// a text the strict JSON reader accepts as an object fails only for a member's kind or time.
std::string CheckDecodeCommand(std::string_view data);

// normalizeStringList over the value the bytes make (their JSON, else the bytes as a text) and
// parseJSONArray over the bytes: entries non-empty and trimmed; parseJSONArray agrees with the
// strict JSON reader wherever the text is valid UTF-8.
std::string CheckInputs(std::string_view data);

// EncodeResponse over a response whose fields and output values the bytes describe (any JSON
// kind, any bytes in texts and keys, nesting far deeper than a command may carry): the text is
// valid UTF-8 and JSON; read back it holds the same values (texts and keys with invalid UTF-8
// replaced, numbers equal); written again it is the same text.
std::string CheckResponseWriter(std::string_view data);

// set_secret over the command the bytes decode to, and over a command that carries those inputs
// as its "metadata" nested to the command reader's limit: every command is answered with a
// JSON response of success or a listed failure; the log names each input with its kind, never
// shows the content of "value", and gives a deep input its whole plain form.
std::string CheckSetSecret(std::string_view data);

// EncodeBase64 / DecodeBase64: every encoding decodes back; whatever decodes re-encodes to a
// text that decodes to the same bytes; errors name an offset within the input.
std::string CheckBase64(std::string_view data);

// ParseDuration / FormatDuration: whatever parses formats to a text that parses to the same
// duration; the first 8 bytes as a duration format and parse back exactly.
std::string CheckDuration(std::string_view data);

// config::DecodeYAML and Validate: no crash on any text, deterministic results whether the
// unknown keys are reported or not, errors with text, each warning one line naming its line;
// getEnvAsInt and getEnvAsDuration agree with the integer and duration parsers.
std::string CheckConfig(std::string_view data);

// runkit::server::RequestReader over the bytes as one connection's stream (after a first byte
// that picks the size of the pieces it is fed in): the requests and the refusal are the same
// whether the bytes come whole or in pieces and whether bodies are kept or dropped; no request
// takes more than the limit; a dropped body is never held; a request read whole, written out
// again plainly, reads back the same.
std::string CheckRequestReader(std::string_view data);

// runkit::ParseURL and runkit::telemetry::ParseURL: deterministic; errors from the documented
// list; no URL with a control byte accepted; an http(s) URL's parts written again without the
// query read back to the same parts.
std::string CheckParseURL(std::string_view data);

// runkit::telemetry::ParseBaggage and FormatBaggage: at most kMaxBaggageMembers members with
// distinct token keys and valid UTF-8 values; the formatted text stays within
// kMaxBaggageBytes and reads back to the same members.
std::string CheckBaggage(std::string_view data);

// runkit::telemetry::NormalizeTraceState: what it accepts has at most 32 members, no blanks
// around them (values may hold some) and no key twice, and normalizes to itself.
std::string CheckTraceState(std::string_view data);

}  // namespace keystrel::fuzz
