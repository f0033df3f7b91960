#include "src/support/json_decode.h"

#include <gtest/gtest.h>

#include "src/support/app_error.h"

namespace korvel::app {
namespace {

TEST(JsonDecodeTest, LenientForAbsenceStrictForType) {
  // "ts" holds the text "true" to set it apart from the JSON value, and 1e30 is far beyond the
  // range of int64_t.
  Json obj = Json::parse(R"({"s": "x ", "n": 3.9, "neg": -3.9, "big": 1e30, "t": true, "f": false,
                             "ts": "true", "nul": null, "i": 42})");
  EXPECT_EQ(OptionalString(obj, "s"), "x ") << "strings are kept unchanged";
  EXPECT_EQ(OptionalString(obj, "absent"), "");
  EXPECT_EQ(OptionalString(obj, "nul"), "");
  EXPECT_EQ(OptionalInt(obj, "n"), 3);
  EXPECT_EQ(OptionalInt(obj, "neg"), -3) << "truncated toward zero";
  EXPECT_EQ(OptionalInt(obj, "i"), 42);
  EXPECT_EQ(OptionalInt(obj, "nul"), 0);
  EXPECT_GT(OptionalInt(obj, "big"), 0) << "out of range saturates instead of overflowing";
  EXPECT_TRUE(IsJsonTrue(obj, "t"));
  EXPECT_FALSE(IsJsonTrue(obj, "f"));
  EXPECT_FALSE(IsJsonTrue(obj, "ts")) << "only JSON true counts";
  EXPECT_FALSE(IsJsonTrue(obj, "absent"));

  struct Case {
    const char* key;
    JsonType type;
  };
  // Each row asks for a type that the member does not have, such as 3.9 as a string.
  for (const Case& c : {Case{"n", JsonType::kString}, Case{"s", JsonType::kNumber}, Case{"ts", JsonType::kBoolean},
                        Case{"t", JsonType::kObject}}) {
    try {
      CheckOptionalType(obj, c.key, c.type);
      ADD_FAILURE() << c.key << " passed the type check";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kType) << c.key;
    }
  }
  EXPECT_THROW(OptionalString(obj, "n"), AppError);
  EXPECT_THROW(OptionalInt(obj, "s"), AppError);
  // A null passes the check whatever type is asked for.
  EXPECT_NO_THROW(CheckOptionalType(obj, "nul", JsonType::kBoolean));
}

TEST(JsonDecodeTest, StrictUtf8AndFormatErrors) {
  EXPECT_EQ(ParseJsonStrict(R"({"a": "é"})")["a"], "é");
  struct Case {
    std::string text;
    const char* why;
  };
  for (const Case& c : {Case{"{\"a\": \"\xC3\"}", "truncated sequence"}, Case{"{\"a\": \"\xED\xA0\x80\"}", "surrogate"},
                        Case{"\xFF{}", "invalid byte"}, Case{"not json", "not JSON"}, Case{"", "empty"},
                        Case{"{\"size_bytes\": 1e400}", "a number beyond a double"},
                        Case{"[-1e309]", "a negative number beyond a double"}}) {
    try {
      ParseJsonStrict(c.text);
      ADD_FAILURE() << c.why << " was accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kFormat) << c.why;
    }
  }
  EXPECT_TRUE(IsValidUtf8(std::string("a\0b", 3)));
  EXPECT_FALSE(IsValidUtf8(std::string("a\0\xFF", 3)));
}

TEST(AppErrorTest, DisplayTextCarriesTheKindPrefix) {
  struct Case {
    ErrorKind kind;
    const char* display;
  };
  // Four kinds put a prefix before the message; kFormat and kTimeout show it bare. what() matches
  // the display text, while message() stays without prefix.
  for (const Case& c : {Case{ErrorKind::kState, "Bad state: m"}, Case{ErrorKind::kUnsupported, "Unsupported operation: m"},
                        Case{ErrorKind::kHttp, "HttpException: m"}, Case{ErrorKind::kGeneric, "Exception: m"},
                        Case{ErrorKind::kFormat, "m"}, Case{ErrorKind::kTimeout, "m"}}) {
    AppError e(c.kind, "m");
    EXPECT_EQ(e.DisplayText(), c.display);
    EXPECT_STREQ(e.what(), c.display);
    EXPECT_EQ(e.message(), "m");
  }
  // The status and the code are kept apart and do not appear in the display text.
  RelayApiException r(426, "Update required", "upgrade");
  EXPECT_EQ(r.statusCode(), 426);
  EXPECT_EQ(r.code(), "upgrade");
  EXPECT_EQ(r.DisplayText(), "Update required");
  EXPECT_EQ(r.kind(), ErrorKind::kRelayApi);
}

}  // namespace
}  // namespace korvel::app
