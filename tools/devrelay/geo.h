// What the relay knows about addresses: where they are, what kind of
// network they belong to, and how that judges a device's network report.
// The geolocation endpoint and the exits' locations both read it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace korvel::devrelay {

using OrderedJson = nlohmann::ordered_json;

struct Location {
  std::string country;  // two upper-case letters
  std::string city;
};

enum class NetworkKind { kResidential, kMobile, kHosting, kProxy };

struct GeoEntry {
  Location location;
  NetworkKind kind = NetworkKind::kResidential;
  std::string isp;
};

inline constexpr char kDefaultIsp[] = "Korvel Development Broadband";
inline constexpr char kRefusalReason[] =
    "Please use a home or mobile network. VPNs and data centers are not allowed.";

// "DE/Frankfurt" (the city may be absent: "DE").
base::Result<Location> ParseLocation(std::string_view text);
// The address in canonical text (IPv4-mapped IPv6 as IPv4), or nothing.
std::optional<std::string> CanonicalAddress(std::string_view text);
// English name of a country code; the code itself when unknown.
std::string CountryName(std::string_view code);

class GeoTable {
 public:
  GeoTable() = default;
  explicit GeoTable(Location fallback) : fallback_(std::move(fallback)) {}

  // Adds entries from "ADDR=CC/City[/kind],..." (kind: residential,
  // mobile, hosting, proxy).
  base::Error AddEntries(std::string_view spec);
  // Marks addresses ("ADDR,ADDR") as data-centre networks.
  base::Error AddDatacenters(std::string_view spec);

  // Everything known about an address; unknown ones sit at the fallback
  // location on a residential line.
  GeoEntry Lookup(std::string_view address) const;
  bool Known(std::string_view address) const;
  bool IsDatacenter(std::string_view address) const;
  const Location& fallback() const { return fallback_; }

  // The geolocation answer for a query, limited to the comma-separated
  // fields when given.
  OrderedJson Answer(std::string_view query, std::string_view fields) const;
  // The relay's verdict on a device's network report; error on a body that
  // is not a report.
  base::Result<OrderedJson> Judge(const nlohmann::json& report) const;

 private:
  Location fallback_{"DE", "Frankfurt"};
  std::map<std::string, GeoEntry> entries_;
  std::set<std::string> datacenters_;
};

}  // namespace korvel::devrelay
