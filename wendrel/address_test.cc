/*
 * Table tests for the three address functions. Each row pairs an input with the exact expected
 * string, and SCOPED_TRACE names the failing row by its input or name.
 */
#include "wendrel/address.h"

#include <gtest/gtest.h>

namespace wendrel {
namespace {

// The rows cover the default port, an explicit port, and separators of any kind. They also cover a
// dot lost after a zero and leading zeros read as decimal. Refusals cover codes that are not six
// digits, addresses that cannot become four parts of at most three digits, and values over 255.
TEST(Normalize, Table) {
  struct Row {
    const char* typed;
    const char* want;
  } rows[] = {
      {"10.0.0.213:8765/441350", "http://10.0.0.213:8765/c/441350/"},
      {"10.0.0.213/441350", "http://10.0.0.213:8765/c/441350/"},
      {"http://10.0.0.213:8765/c/441350/", "http://10.0.0.213:8765/c/441350/"},
      {"10.0.0213:8765/441350", "http://10.0.0.213:8765/c/441350/"},
      {"10.0.0.213:9000/441350", "http://10.0.0.213:9000/c/441350/"},
      {"10.0.0.213 441350", "http://10.0.0.213:8765/c/441350/"},
      {"  192.168.1.20 : 8765 / 441350 ", "http://192.168.1.20:8765/c/441350/"},
      {"010.001.000.009:8765/441350", "http://10.1.0.9:8765/c/441350/"},  // decimal, never octal
      {"10,0,0,213,8765,441350", "http://10.0.0.213:8765/c/441350/"},
      {"10.0.0.213:8765/44135", ""},        // code of five digits
      {"10.0.0.213:8765/4413500", ""},      // code of seven digits
      {"", ""},
      {"no digits at all", ""},
      {"441350", ""},
      {"10.0.213:8765/441350", ""},          // three address runs, none to split
      {"10.0.0.256:8765/441350", ""},        // over 255
      {"10.0.0.2134:8765/441350", ""},       // four digits
      {"1.2.3.4.5:8765/441350", ""},         // five address runs
      {"10.00213.0:8765/441350", ""},        // splits into 0 and 0213, four digits
  };
  // "10.0.213:8765/441350" has three address runs, none of them over three digits starting with 0,
  // so nothing splits and it fails. "1.2.3.4.5:8765/441350" has seven runs; the 8765 rule leaves
  // five address runs, and that fails the count of four.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.typed);
    EXPECT_EQ(normalize(r.typed), r.want);
  }
}

// Rows check that scheme case is ignored, and that a trailing file name, doubled slashes, a query
// and a fragment are all dropped. Other schemes, a missing /c/ segment, a code of another length
// or with a letter, and an empty host all give "".
TEST(FromURL, Table) {
  struct Row {
    const char* url;
    const char* want;
  } rows[] = {
      {"http://10.0.0.213:8765/c/441350/", "10.0.0.213:8765/441350"},
      {"http://10.0.0.213:8765/c/441350/windows-helper.exe", "10.0.0.213:8765/441350"},
      {"HTTP://10.0.0.213/c/441350", "10.0.0.213/441350"},
      {"http://192.168.1.20:9000//c/441350//", "192.168.1.20:9000/441350"},
      {"http://10.0.0.213:8765/c/441350/?x=1#top", "10.0.0.213:8765/441350"},
      {"https://10.0.0.213:8765/c/441350/", ""},
      {"ftp://10.0.0.213/c/441350/", ""},
      {"http://10.0.0.213:8765/441350", ""},
      {"http://10.0.0.213:8765/c/44135/", ""},
      {"http://10.0.0.213:8765/c/4413500/", ""},
      {"http://10.0.0.213:8765/d/441350/", ""},
      {"http://10.0.0.213:8765/c/44a350/", ""},
      {"http:///c/441350/", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(fromURL(r.url), r.want);
  }
}

// Records mix CRLF and LF line ends. The rows check that the first acceptable line wins and that
// an https HostUrl falls back to an http ReferrerUrl. They also check that a line over 64 KiB is
// skipped even though it starts with a valid address.
TEST(AddressFromZone, Table) {
  struct Row {
    const char* name;
    // A std::string rather than a pointer, because the long-line row is built at run time by
    // concatenation.
    std::string text;
    const char* want;
  } rows[] = {
      {"referrer", "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=http://10.0.0.213:8765/c/441350/\r\n",
       "10.0.0.213:8765/441350"},
      {"host url first",
       "[ZoneTransfer]\nZoneId=3\nHostUrl=http://10.0.0.5:8765/c/123456/windows-helper.exe\n"
       "ReferrerUrl=http://10.0.0.213:8765/c/441350/\n",
       "10.0.0.5:8765/123456"},
      {"https host, http referrer",
       "[ZoneTransfer]\nHostUrl=https://10.0.0.5/c/123456/x\nReferrerUrl=http://10.0.0.213:8765/c/441350/\n",
       "10.0.0.213:8765/441350"},
      {"only https", "[ZoneTransfer]\nZoneId=3\nHostUrl=https://10.0.0.213:8765/c/441350/windows-helper.exe\n", ""},
      {"no code path", "[ZoneTransfer]\nZoneId=3\nHostUrl=http://example.com/download/pelorin.exe\n", ""},
      {"spaces around", "  HostUrl=http://10.0.0.213:8765/c/441350/windows-helper.exe  \n", "10.0.0.213:8765/441350"},
      {"about:internet", "[ZoneTransfer]\nZoneId=3\nHostUrl=about:internet\n", ""},
      {"too long a line", "HostUrl=http://10.0.0.213:8765/c/441350/" + std::string(70000, 'x') + "\n", ""},
      {"empty", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(addressFromZone(r.text), r.want);
  }
}

}  // namespace
}  // namespace wendrel
