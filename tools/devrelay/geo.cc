/*
 * Parses address and location settings into a table and answers questions from it. AddEntries and
 * AddDatacenters fill two separate collections, both keyed by the text that CanonicalAddress
 * returns, and the queries normalise their input the same way, so different spellings of one
 * address meet at one key. Lookup merges the two collections with the fallback location. Answer
 * turns that result into JSON, while Judge lets it override a device's own report. There is no
 * locking here, so filling the table must not overlap with queries from other threads.
 */
#include "tools/devrelay/geo.h"

#include <boost/asio/ip/address.hpp>

#include <cctype>

#include "internal/base/strings.h"

namespace korvel::devrelay {

using base::Error;

// Accepts one or two parts, the first being exactly two letters. "de/Berlin" becomes country "DE"
// and city "Berlin", "DE" alone leaves the city empty, and "Germany" is refused. The size test
// comes before the two character tests, which index into the part.
base::Result<Location> ParseLocation(std::string_view text) {
  auto parts = base::SplitList(text, '/');
  if (parts.empty() || parts.size() > 2 || parts[0].size() != 2 || !std::isalpha(static_cast<unsigned char>(parts[0][0])) ||
      !std::isalpha(static_cast<unsigned char>(parts[0][1]))) {
    return Error::New("invalid location \"" + std::string(text) + "\": want CC/City");
  }
  Location l;
  l.country = base::ToUpper(parts[0]);
  if (parts.size() == 2) l.city = std::string(parts[1]);
  return l;
}

std::optional<std::string> CanonicalAddress(std::string_view text) {
  std::string t(text);
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(t, ec);
  if (ec) return std::nullopt;
  // is_v6 has to be tested first, because to_v6 throws on an IPv4 address.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

std::string CountryName(std::string_view code) {
  // Built once on first use. The transparent comparator std::less<> allows a lookup by string_view
  // without making a temporary string. Keys are upper case, so a lower-case code is not found and
  // comes back as given.
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"AT", "Austria"},       {"AU", "Australia"},     {"BE", "Belgium"},       {"BR", "Brazil"},
      {"CA", "Canada"},        {"CH", "Switzerland"},   {"CZ", "Czechia"},       {"DE", "Germany"},
      {"DK", "Denmark"},       {"ES", "Spain"},         {"FI", "Finland"},       {"FR", "France"},
      {"GB", "United Kingdom"}, {"IE", "Ireland"},      {"IN", "India"},         {"IT", "Italy"},
      {"JP", "Japan"},         {"KR", "South Korea"},   {"MX", "Mexico"},        {"NL", "Netherlands"},
      {"NO", "Norway"},        {"PL", "Poland"},        {"PT", "Portugal"},      {"SE", "Sweden"},
      {"SG", "Singapore"},     {"TR", "Turkey"},        {"UA", "Ukraine"},       {"US", "United States"},
      {"ZA", "South Africa"},
  };
  auto it = kNames.find(code);
  return it == kNames.end() ? std::string(code) : it->second;
}

// Handles items in order and stops at the first bad one; entries stored before it stay in the
// table. A repeated address keeps its last entry.
Error GeoTable::AddEntries(std::string_view spec) {
  for (std::string_view item : base::SplitList(spec, ',')) {
    // The first equals sign separates address from location, so the colons of an IPv6 address
    // cause no trouble.
    size_t eq = item.find('=');
    auto bad = [&](std::string_view why) {
      return Error::New("invalid geolocation entry \"" + std::string(item) + "\"" + std::string(why));
    };
    if (eq == std::string::npos) return bad(": want ADDR=CC/City");
    auto addr = CanonicalAddress(base::TrimSpace(item.substr(0, eq)));
    if (!addr) return bad(": not an IP address");
    // The first two parts are joined again for ParseLocation and the third is the kind.
    // "FR/Paris/mobile" gives "FR/Paris" plus kMobile. A kind needs a city before it: in
    // "FR/mobile" the word is taken as the city.
    auto parts = base::SplitList(item.substr(eq + 1), '/');
    GeoEntry e;
    e.isp = kDefaultIsp;
    std::string loc_text = parts.empty() ? "" : std::string(parts[0]);
    if (parts.size() > 1) loc_text += "/" + std::string(parts[1]);
    auto loc = ParseLocation(loc_text);
    if (!loc.ok()) return loc.error();
    e.location = *loc;
    if (parts.size() > 2) {
      std::string k(parts[2]);
      if (k == "residential") e.kind = NetworkKind::kResidential;
      else if (k == "mobile") e.kind = NetworkKind::kMobile;
      else if (k == "hosting") e.kind = NetworkKind::kHosting;
      else if (k == "proxy") e.kind = NetworkKind::kProxy;
      else return Error::New("invalid network kind \"" + k + "\": want residential, mobile, hosting or proxy");
    }
    // A fourth part is refused, before anything is stored for this item.
    if (parts.size() > 3) return bad("");
    entries_[*addr] = e;
  }
  return Error();
}

// Stores addresses only, without a location. An address may also have an entry of its own, and
// Lookup then combines the two. As in AddEntries, items before a bad one remain stored.
Error GeoTable::AddDatacenters(std::string_view spec) {
  for (std::string_view item : base::SplitList(spec, ',')) {
    auto addr = CanonicalAddress(item);
    if (!addr) return Error::New("invalid data-centre address \"" + std::string(item) + "\"");
    datacenters_.insert(*addr);
  }
  return Error();
}

// Looks at the explicit entries only; an address listed just as a data centre is not Known.
bool GeoTable::Known(std::string_view address) const {
  auto a = CanonicalAddress(address);
  return a && entries_.count(*a) > 0;
}

bool GeoTable::IsDatacenter(std::string_view address) const {
  auto a = CanonicalAddress(address);
  return a && datacenters_.count(*a) > 0;
}

// Starts from the fallback, replaces it whole if an entry exists, then applies the data-centre
// mark. That mark must come last: it overrides kind and isp but keeps the entry's location. An
// address that does not parse gets the plain fallback.
GeoEntry GeoTable::Lookup(std::string_view address) const {
  GeoEntry e;
  e.location = fallback_;
  e.isp = kDefaultIsp;
  if (auto a = CanonicalAddress(address)) {
    if (auto it = entries_.find(*a); it != entries_.end()) e = it->second;
    if (datacenters_.count(*a)) {
      e.kind = NetworkKind::kHosting;
      e.isp = "Korvel Development Hosting";
    }
  }
  return e;
}

// Builds the full answer first and then picks from it. The filter also applies to a failed answer,
// so asking for "city" with a bad address yields an empty object.
OrderedJson GeoTable::Answer(std::string_view query, std::string_view fields) const {
  OrderedJson full;
  auto addr = CanonicalAddress(query);
  if (!addr) {
    full["status"] = "fail";
    full["message"] = "invalid query";
    full["query"] = std::string(query);
  } else {
    GeoEntry e = Lookup(*addr);
    full["status"] = "success";
    full["country"] = CountryName(e.location.country);
    full["countryCode"] = e.location.country;
    full["city"] = e.location.city;
    full["isp"] = e.isp;
    full["mobile"] = e.kind == NetworkKind::kMobile;
    full["proxy"] = e.kind == NetworkKind::kProxy;
    full["hosting"] = e.kind == NetworkKind::kHosting;
    full["query"] = *addr;
  }
  auto wanted = base::SplitList(fields, ',');
  if (wanted.empty()) return full;
  // Starting from an explicit object makes an answer without matching fields print as {} instead
  // of null. Fields come out in the order requested, and unknown names are skipped.
  OrderedJson out = OrderedJson::object();
  for (std::string_view f : wanted) {
    std::string key(f);
    if (auto it = full.find(key); it != full.end()) out[key] = *it;
  }
  return out;
}

// Validates the report, then decides in order of precedence: data-centre list, explicit entry, and
// last the device's own claim. A device claiming "Residential" from a listed data centre is thus
// refused.
base::Result<OrderedJson> GeoTable::Judge(const nlohmann::json& report) const {
  if (!report.is_object()) return Error::New("the report must be a JSON object");
  auto text = [&](const char* key) -> base::Result<std::string> {
    auto it = report.find(key);
    // A missing or null field counts as empty text. That is acceptable for isp and
    // connection_type, but an empty public_ip fails the address check below.
    if (it == report.end() || it->is_null()) return std::string();
    if (!it->is_string()) return Error::New(std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
  };
  auto ip = text("public_ip");
  auto isp = text("isp");
  auto type = text("connection_type");
  if (!ip.ok()) return ip.error();
  if (!isp.ok()) return isp.error();
  if (!type.ok()) return type.error();
  auto el = report.find("eligible");
  if (el != report.end() && !el->is_null() && !el->is_boolean()) return Error::New("\"eligible\" must be a boolean");
  bool reported_eligible = el != report.end() && el->is_boolean() && el->get<bool>();
  auto addr = CanonicalAddress(*ip);
  if (!addr) return Error::New("\"public_ip\" must be an IP address");

  OrderedJson v;
  // The relay's own knowledge of the address overrides what the device saw.
  std::string connection_type = *type;
  bool eligible = reported_eligible;
  if (IsDatacenter(*addr)) {
    eligible = false;
    connection_type = "Data center";
  } else if (Known(*addr)) {
    GeoEntry e = Lookup(*addr);
    // Eligibility is computed afresh from the kind, so an entry can also turn a reported false
    // into true.
    eligible = e.kind == NetworkKind::kResidential || e.kind == NetworkKind::kMobile;
    connection_type = e.kind == NetworkKind::kHosting ? "Data center"
                      : e.kind == NetworkKind::kProxy ? "Proxy"
                      : e.kind == NetworkKind::kMobile ? "Mobile"
                                                       : "Residential";
  }
  if (connection_type.empty()) connection_type = "Unknown";
  v["eligible"] = eligible;
  v["public_ip"] = *addr;
  v["connection_type"] = connection_type;
  v["reason"] = eligible ? "" : kRefusalReason;
  // The provider name is repeated from the report, not taken from the table.
  v["isp"] = *isp;
  return v;
}

}  // namespace korvel::devrelay
