// What deploy/grafana, deploy/prometheus and the plain autoscaler ask of keystrel's /metrics:
// the files, and the metric names they use.
#pragma once

#include <regex>
#include <set>
#include <string>

#include "tests/docs/doc_files.h"

namespace keystrel::testing {

inline constexpr char kDashboardFile[] = "deploy/grafana/keystrel.json";
inline constexpr char kRulesFile[] = "deploy/prometheus/keystrel-rules.yaml";
inline constexpr char kRulesTestFile[] = "deploy/prometheus/keystrel-rules.test.yaml";
inline constexpr char kHPAFile[] = "deploy/kubernetes/autoscaling/hpa.yaml";

// Every keystrel metric name that occurs in `text` (exposition names: a histogram's
// "_bucket" series is named as such).
inline std::set<std::string> KeystrelMetricNames(const std::string& text) {
  static const std::regex kName(R"(\bkeystrel_[a-z0-9_]+)");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kName), end; it != end; ++it) {
    out.insert(it->str());
  }
  return out;
}

// The names the dashboard's panels and variables, the alert rules and the plain
// HorizontalPodAutoscaler use.
inline std::set<std::string> MonitoredMetricNames() {
  std::set<std::string> out = KeystrelMetricNames(ReadSourceFile(kDashboardFile));
  out.merge(KeystrelMetricNames(ReadSourceFile(kRulesFile)));
  out.merge(KeystrelMetricNames(ReadSourceFile(kHPAFile)));
  return out;
}

}  // namespace keystrel::testing
