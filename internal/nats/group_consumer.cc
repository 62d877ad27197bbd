#include "internal/nats/group_consumer.h"

#include "runkit/nats/nats_error.h"

namespace keystrel::nats {
namespace {

using runkit::Fail;
using runkit::Ok;
using runkit::nats::NatsErrorText;

// Whether the consumer exists; a lookup failure other than "not found" is put in `error`.
bool ConsumerExists(jsCtx* js, const std::string& stream, const std::string& durable,
                    std::string* error) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, js, stream.c_str(), durable.c_str(), nullptr, &jerr);
  jsConsumerInfo_Destroy(ci);
  if (s == NATS_OK) return true;
  if (jerr != JSConsumerNotFoundErr && error != nullptr) *error = NatsErrorText(s);
  return false;
}

}  // namespace

runkit::Result<std::string> FindStream(jsCtx* js, const std::string& subject) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Stream.Info.SubjectsFilter = subject.c_str();
  jsStreamNamesList* list = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_StreamNames(&list, js, &o, &jerr);
  if (s == NATS_NOT_FOUND || (s == NATS_OK && (list == nullptr || list->Count == 0))) {
    jsStreamNamesList_Destroy(list);
    return Fail("no stream matches subject");
  }
  if (s != NATS_OK) return Fail(NatsErrorText(s));
  std::string name = list->List[0];
  jsStreamNamesList_Destroy(list);
  return name;
}

runkit::Status EnsureGroupConsumer(jsCtx* js, const std::string& stream, const std::string& subject,
                                   const std::string& queueGroup, const std::string& durable,
                                   std::chrono::nanoseconds ackWait) {
  std::string lookup_error;
  if (ConsumerExists(js, stream, durable, &lookup_error)) return Ok();
  if (!lookup_error.empty()) return Fail(lookup_error);
  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  if (s != NATS_OK) return Fail(NatsErrorText(s));
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = durable.c_str();
  cc.DeliverSubject = inbox;
  cc.DeliverGroup = queueGroup.c_str();
  cc.FilterSubject = subject.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.DeliverPolicy = js_DeliverAll;
  cc.AckWait = ackWait.count();
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  s = js_AddConsumer(&ci, js, stream.c_str(), &cc, nullptr, &jerr);
  std::string add_error = s == NATS_OK ? "" : NatsErrorText(s);
  jsConsumerInfo_Destroy(ci);
  natsInbox_Destroy(inbox);
  if (s != NATS_OK && !ConsumerExists(js, stream, durable, nullptr)) return Fail(add_error);
  return Ok();
}

}  // namespace keystrel::nats
