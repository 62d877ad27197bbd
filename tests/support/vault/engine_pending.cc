/*
 * Answers the Kubernetes, JWT, identity and AD engine factories alike with whatever
 * NewGenericEngine returns, adding no behaviour of their own.
 */
#include "tests/support/vault/standin_core.h"

namespace keystrel::testing::standin {
std::shared_ptr<Engine> NewKubernetesEngine() { return NewGenericEngine(); }
std::shared_ptr<Engine> NewJwtEngine() { return NewGenericEngine(); }
std::shared_ptr<Engine> NewIdentityEngine() { return NewGenericEngine(); }
std::shared_ptr<Engine> NewAdEngine() { return NewGenericEngine(); }
}  // namespace keystrel::testing::standin
