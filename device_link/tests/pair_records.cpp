/*
 * Builds pairing records as ordered lists of entries and writes them out as XML or binary property
 * lists, so a test can feed the same content to the reader in both forms. Tests start from
 * standard_record, alter copies through with and without, and finish with record_xml or
 * record_binary. Since a record is a vector and not a map, it can also hold extra keys, duplicates
 * and a chosen order.
 */
#include "pair_records.h"

#include <openssl/evp.h>

#include "bplist_writer.h"
#include "test_pki.h"

namespace hv::device_link::testing {

// Base64 takes four characters for every three bytes or part of them, and EVP_EncodeBlock also
// writes a closing NUL. Four bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize drops
// the NUL.
std::string base64_of(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The escrow bag is given with its length because it holds a zero byte, where a plain literal
// would end after two bytes.
Record standard_record() {
  const TestPki& pki = test_pki();
  return {
      {"DeviceCertificate", RecordEntry::kData, pki.device.cert_pem},
      {"HostPrivateKey", RecordEntry::kData, pki.host.key_pem},
      {"HostCertificate", RecordEntry::kData, pki.host.cert_pem},
      {"RootPrivateKey", RecordEntry::kData, pki.root.key_pem},
      {"RootCertificate", RecordEntry::kData, pki.root.cert_pem},
      {"SystemBUID", RecordEntry::kString, "30A1B2C3-0000-4000-8000-00000000BEEF"},
      {"HostID", RecordEntry::kString, "5D1E2F30-1111-4111-8111-000000000001"},
      {"EscrowBag", RecordEntry::kData, std::string("\x01\x02\x00\xff", 4)},
      {"WiFiMACAddress", RecordEntry::kString, "a4:83:e7:00:11:22"},
      {"UDID", RecordEntry::kString, "00008110-001A2B3C4D5E6F70"},
  };
}

// Works on a copy and removes every entry with the key; an absent key changes nothing.
Record without(Record r, const std::string& key) {
  std::erase_if(r, [&](const RecordEntry& e) { return e.key == key; });
  return r;
}

Record with(Record r, RecordEntry e) {
  for (auto& x : r) {
    if (x.key == e.key) {
      x = e;
      return r;
    }
  }
  r.push_back(e);
  return r;
}

// Keys and text are written without escaping, so they must not contain characters such as < or &.
std::string record_xml(const Record& r) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& e : r) {
    out += "\t<key>" + e.key + "</key>\n\t";
    switch (e.kind) {
      case RecordEntry::kData:
        out += "<data>" + base64_of(e.value) + "</data>\n";
        break;
      case RecordEntry::kString:
        out += "<string>" + e.value + "</string>\n";
        break;
      case RecordEntry::kInteger:
        out += "<integer>" + e.value + "</integer>\n";
        break;
      case RecordEntry::kDict:
        out += "<dict><key>inner</key><array><string>" + e.value + "</string></array></dict>\n";
        break;
    }
  }
  return out + "</dict>\n</plist>\n";
}

// Children are added before the dictionary that holds them, because it refers to them by index. An
// integer entry must hold decimal text, or std::stoll throws.
std::vector<uint8_t> record_binary(const Record& r) {
  BplistWriter w;
  std::vector<std::pair<int, int>> entries;
  for (const auto& e : r) {
    int key = w.add_string(e.key);
    int value = 0;
    switch (e.kind) {
      case RecordEntry::kData:
        value = w.add_data(e.value);
        break;
      case RecordEntry::kString:
        value = w.add_string(e.value);
        break;
      case RecordEntry::kInteger:
        value = w.add_int(std::stoll(e.value));
        break;
      case RecordEntry::kDict: {
        int inner_key = w.add_string("inner");
        int inner = w.add_array({w.add_string(e.value)});
        value = w.add_dict({{inner_key, inner}});
        break;
      }
    }
    entries.push_back({key, value});
  }
  return w.finish(w.add_dict(entries));
}

}  // namespace hv::device_link::testing
