/*
 * Counts the callers now held against each cap, the total before the address, and words the first
 * one reached.
 */
#include "bbs/serve/serve_caps.h"

namespace sysx {

namespace {

std::string Callers(int n) { return std::to_string(n) + (n == 1 ? " caller" : " callers"); }

}  // namespace

std::string CallerCaps::Refusal(const std::string& host) const {
  std::string why = TotalRefusal();
  return why.empty() ? AddressRefusal(host) : why;
}

std::string CallerCaps::TotalRefusal() const {
  // At a cap of 0 even an empty map refuses.
  if (int(hosts_.size()) >= total_) return Callers(total_) + " at once in total";
  return "";
}

std::string CallerCaps::AddressRefusal(const std::string& host) const {
  int same = 0;
  for (const auto& [pid, h] : hosts_) same += h == host;
  // With a cap of 2, two entries from host refuse a third.
  if (same >= perAddress_) return Callers(perAddress_) + " at once from " + host;
  return "";
}

}  // namespace sysx
