// Pair records for tests, written as XML text or with the test's binary writer.
#pragma once

#include <string>
#include <vector>

namespace hv::device_link::testing {

struct RecordEntry {
  enum Kind { kData, kString, kInteger, kDict };
  std::string key;
  Kind kind;
  std::string value;
};
using Record = std::vector<RecordEntry>;

// A complete record with the test certificates as PEM text.
Record standard_record();
Record without(Record r, const std::string& key);
Record with(Record r, RecordEntry e);  // replaces the first entry of that key, else appends

std::string record_xml(const Record& r);
std::vector<uint8_t> record_binary(const Record& r);

std::string base64_of(const std::string& bytes);

}  // namespace hv::device_link::testing
