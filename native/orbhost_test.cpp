// The C interface through its own header: ownership, the conversion rules, the self-test
// entries, the permission entries, and property lists to JSON in all three forms.
#include "native/orbhost.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native/host_handles.h"
#include "native/host_text.h"

namespace {

using orbhost::StringHandle;

// Checks the C entries by comparing their replies with expected values. Input goes in as borrowed
// views over memory the test keeps alive for the call; text replies come back as handles that
// reply copies into a string and releases, so tests compare plain strings, with parsed in between
// where member order must not count. Property lists come from libplist through to_form, from
// hand-written text, or from bplist, which assembles raw objects to reach broken structures.
HostBytesRef text_bytes(std::string_view s) {
  return HostBytesRef{reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Takes over the handle: the StringHandle temporary lives until the end of the return statement,
// so the text is copied out before the memory is given back. A handle passed here must not be used
// or freed again by the caller.
std::string reply(HostStringHandle h) {
  return std::string(StringHandle(h).view());
}

// The array in views borrows the key text, and both outlive the synchronous call. An empty key
// list passes a count of 0 with whatever pointer data() gives, possibly null.
std::string plist_reply(std::string_view data, std::vector<std::string_view> keys, bool mode2) {
  std::vector<HostStrView> views;
  for (auto k : keys) views.push_back(orbhost::str_view(k));
  const auto bytes = text_bytes(data);
  return reply(mode2 ? hostwin_plist_to_json_mode2(bytes, views.data(), views.size())
                     : hostwin_plist_to_json(bytes, views.data(), views.size()));
}

// Throws when the text is not valid JSON, which fails the running test. Objects compare by
// content, so tests use this wherever a reply has several members in no fixed order.
nlohmann::json parsed(const std::string& s) {
  return nlohmann::json::parse(s);
}

// ---- interface and self-test entries -------------------------------------------------------

TEST(OrbhostInterface, FreeFunctionsIgnoreNull) {
  hostwin_free_string(nullptr);
  hostwin_free_bytes(nullptr);
  hostwin_free_buffer(nullptr);
}

TEST(OrbhostInterface, BytesCopyOfLengthZeroIsGivenBack) {
  const uint8_t byte = 7;
  // Length 0 is tried with a null and with a valid pointer, since both count as the empty buffer.
  for (const HostBytesRef in : {HostBytesRef{nullptr, 0}, HostBytesRef{&byte, 0}}) {
    const HostBytesHandle h = hostwin_bytes_copy(in);
    EXPECT_EQ(h.len, 0u);
    hostwin_free_bytes(h.ptr);  // valid whether malloc(0) gave null or not
  }
  const uint8_t src[] = {1, 2, 3};
  orbhost::BytesHandle copy(hostwin_bytes_copy(HostBytesRef{src, 3}));
  ASSERT_EQ(copy.bytes().size(), 3u);
  // A different address proves a real copy; handing back the borrowed source would make the later
  // free hit a stack array.
  EXPECT_NE(copy.bytes().data(), src);
  EXPECT_EQ(std::memcmp(copy.bytes().data(), src, 3), 0);
}

TEST(OrbhostInterface, HolderFreesOnceAndClears) {
  StringHandle h(hostwin_string_copy(orbhost::str_ref("abc")));
  EXPECT_EQ(h.view(), "abc");
  h.drop();
  EXPECT_TRUE(h.empty());
  h.drop();  // a second release does nothing (ASan would see a double free)
  StringHandle moved(hostwin_string_copy(orbhost::str_ref("x")));
  StringHandle target = std::move(moved);
  // The source must be empty after the move, otherwise both destructors would free the same
  // pointer.
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(target.view(), "x");
}

TEST(OrbhostInterface, InvalidUtf8ArgumentIsTheEmptyString) {
  // In order: a byte UTF-8 does not use, an overlong NUL after a valid letter, a surrogate
  // (U+D800), a value above U+10FFFF, and a three-byte sequence cut after two. The second case
  // shows that one bad sequence empties the whole argument, not just the bad part.
  const std::string bad[] = {"\xFF", "a\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
  for (const auto& b : bad) {
    SCOPED_TRACE(testing::PrintToString(b));
    EXPECT_EQ(reply(hostwin_string_copy(orbhost::str_ref(b))), "");
    const HostStrView items[] = {orbhost::str_view("a"), orbhost::str_view(b)};
    // The invalid item still counts as an empty item, so the separator before it stays.
    EXPECT_EQ(reply(hostwin_strings_join(items, 2)), "a|");
  }
  // The null pointer decides, whatever the length says; nothing may be read through it.
  EXPECT_EQ(reply(hostwin_string_copy(HostStrRef{nullptr, 5})), "");
  EXPECT_EQ(reply(hostwin_string_copy(orbhost::str_ref("h\xC3\xA9"))), "h\xC3\xA9");
}

TEST(OrbhostInterface, EchoCases) {
  EXPECT_EQ(reply(hostwin_bridge_echo_json(HostBytesRef{nullptr, 0})),
            R"({"error": "Invalid input"})");
  // The input already has an "echo" member with the value 5; it must be overwritten with true,
  // which leaves three members: a, echo and timestamp.
  const auto obj = parsed(reply(hostwin_bridge_echo_json(text_bytes(R"({"a":"b","echo":5})"))));
  EXPECT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj["a"], "b");
  EXPECT_EQ(obj["echo"], true);
  ASSERT_TRUE(obj["timestamp"].is_number_float());
  // A lower bound in seconds since 1970, so the test needs a machine whose clock is set past that
  // point.
  EXPECT_GT(obj["timestamp"].get<double>(), 1.7e9);
  // An array is valid JSON but has no members to set, so it gets the same kind of error reply as
  // unusable text.
  EXPECT_EQ(reply(hostwin_bridge_echo_json(text_bytes("[1,2]"))), R"({"error":"Invalid JSON"})");
  // Parse errors; the description quotes the input, whose bytes need not be UTF-8.
  for (const char* bad : {"{\"a\":", "{\"\xFF\xFF", "tru"}) {
    // Parsing the reply is itself a check: the parser rejects invalid UTF-8, so raw \xFF bytes
    // quoted from the input would make it throw.
    const auto err = parsed(reply(hostwin_bridge_echo_json(text_bytes(bad))));
    ASSERT_TRUE(err["error"].is_string()) << bad;
    EXPECT_FALSE(err["error"].get<std::string>().empty());
  }
  // Deep nesting is refused before the writer's recursion could meet it.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parsed(reply(hostwin_bridge_echo_json(text_bytes(deep))))["error"],
            "JSON nesting too deep");
}

TEST(OrbhostInterface, ReverseAndJoin) {
  const uint8_t bytes[] = {1, 2, 3};
  orbhost::BytesHandle rev(hostwin_bytes_reverse(HostBytesRef{bytes, 3}));
  EXPECT_EQ(std::vector<uint8_t>(rev.bytes().begin(), rev.bytes().end()),
            (std::vector<uint8_t>{3, 2, 1}));
  // Unlike the copy entry, whose pointer may be non-null at length 0, reversing nothing promises a
  // null pointer, so there is nothing to free here.
  const HostBytesHandle none = hostwin_bytes_reverse(HostBytesRef{bytes, 0});
  EXPECT_EQ(none.ptr, nullptr);
  EXPECT_EQ(none.len, 0u);

  // By user-perceived characters: e + combining acute and a flag stay whole.
  const std::string text =
      "ab"
      "e\xCC\x81"
      "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  // The entry frees its argument, so the fresh copy is passed straight in; holding it in a
  // StringHandle as well would free it twice. Reversing by code point would put the accent before
  // its e and swap the two halves of the flag.
  EXPECT_EQ(reply(hostwin_string_reverse(hostwin_string_copy(orbhost::str_ref(text)))),
            "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"
            "e\xCC\x81"
            "ba");
  EXPECT_EQ(reply(hostwin_string_reverse(hostwin_string_copy(orbhost::str_ref("")))), "");

  const HostStrView ab[] = {orbhost::str_view("a"), orbhost::str_view("b")};
  EXPECT_EQ(reply(hostwin_strings_join(ab, 2)), "a|b");
  EXPECT_EQ(reply(hostwin_strings_join(nullptr, 0)), "");
}

TEST(OrbhostInterface, PermissionsGrantedAndPanesOpenNothing) {
  const auto status = parsed(reply(hostwin_permission_status_json()));
  EXPECT_EQ(status,
            parsed(R"({"screen_recording":true,"accessibility":true,"input_monitoring":true})"));
  // Values outside the named kinds are included because they count as screen recording and must
  // answer 0 too.
  for (const int32_t kind : {0, 1, 2, 3, -1}) EXPECT_EQ(hostwin_open_privacy_settings(kind), 0);
}

TEST(OrbhostInterface, Base64OnTheRfcVectors) {
  // Lengths 0 to 6 cover each remainder modulo 3 twice: one spare byte ends in two padding signs,
  // two spare bytes in one, none without padding.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    const std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(plain), std::strlen(plain));
    EXPECT_EQ(orbhost::base64_encode(in), coded);
    const auto back = orbhost::base64_decode(coded);
    ASSERT_TRUE(back.has_value()) << coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // The 24 bits split into the six-bit values 62, 63, 62, 63, the two digits + and / that the
  // vectors above do not reach.
  const std::vector<uint8_t> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(orbhost::base64_encode(high), "+/+/");
  // In order: padding too short, a single digit that cannot fill a byte, data after the padding, a
  // character outside the alphabet, and padding before a digit.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "Zm=v"}) {
    EXPECT_FALSE(orbhost::base64_decode(bad).has_value()) << bad;
  }
}

// ---- property lists -------------------------------------------------------------------------

// One property list in the three forms; XML and binary come from libplist's writers.
constexpr char kFixtureXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>name</key><string>Caf&#233; "x"</string>
<key>minus</key><integer>-1</integer>
<key>big</key><integer>9223372036854775808</integer>
<key>real</key><real>1.5</real>
<key>yes</key><true/>
<key>no</key><false/>
<key>when</key><date>2001-01-01T00:00:00Z</date>
<key>blob</key><data>Zm9vYg==</data>
<key>nested</key><array><array><string>a</string></array><dict><key>k</key><integer>2</integer></dict></array>
</dict></plist>)";

// Must stay equal in content to kFixtureXml, as one expected result serves both. The <*I…>, <*R…>,
// <*B…> and <*D…> forms carry the type; a bare 1 in this format would come out as the JSON string
// "1".
constexpr char kFixtureText[] = R"(// the same list by hand
{
  name = "Caf\U00e9 \"x\"";
  minus = <*I-1>;
  big = <*I9223372036854775808>;
  real = <*R1.5>;
  yes = <*BY>;
  no = <*BN>;
  when = <*D2001-01-01 00:00:00 +0000>;
  blob = <666f 6f62>; /* data */
  nested = ((a), {k = <*I2>;});
}
)";

// Parses the XML with libplist and writes it again as XML or binary, so the entries read the
// library's own output. A failed parse is recorded but does not stop the function.
std::string to_form(std::string_view xml, bool binary) {
  plist_t p = nullptr;
  plist_from_xml(xml.data(), uint32_t(xml.size()), &p);
  EXPECT_NE(p, nullptr);
  char* out = nullptr;
  uint32_t len = 0;
  if (binary) {
    plist_to_bin(p, &out, &len);
  } else {
    plist_to_xml(p, &out, &len);
  }
  // Built with the length because binary output holds zero bytes; the copy must be made before the
  // library's buffer is freed.
  std::string s(out, len);
  std::free(out);
  plist_free(p);
  return s;
}

TEST(OrbhostPlist, SameJsonFromAllThreeForms) {
  // JSON has no date or data type, so the date is expected as ISO 8601 text and the bytes of
  // "foob" as base64.
  const auto expected = parsed(R"({"name":"Café \"x\"","minus":-1,"big":9223372036854775808,
      "real":1.5,"yes":true,"no":false,"when":"2001-01-01T00:00:00Z","blob":"Zm9vYg==",
      "nested":[["a"],{"k":2}]})");
  const std::string forms[] = {to_form(kFixtureXml, false), to_form(kFixtureXml, true),
                               kFixtureText};
  for (const auto& form : forms) {
    // The first eight characters tell the forms apart in a failure message: an XML declaration,
    // bplist00, or the opening comment of the text form.
    SCOPED_TRACE(form.substr(0, 8));
    const auto all = parsed(reply(hostwin_plist_to_json_all(text_bytes(form))));
    EXPECT_EQ(all, expected);
    // 2^63 is one more than int64_t can hold, so it has to be read back as an unsigned number.
    EXPECT_EQ(all["big"].get<uint64_t>(), uint64_t{1} << 63);
    // The name "absent" is not in the list and must simply be missing from the reply, neither null
    // nor an error.
    const auto picked = parsed(plist_reply(form, {"minus", "nested", "absent"}, false));
    EXPECT_EQ(picked, parsed(R"({"minus":-1,"nested":[["a"],{"k":2}]})"));
  }
}

TEST(OrbhostPlist, ModeOnePicksPresentKeys) {
  const std::string xml =
      to_form(R"(<plist><dict><key>CFBundleName</key><string>Maps</string></dict></plist>)", false);
  EXPECT_EQ(plist_reply(xml, {"CFBundleName", "LSUIElement"}, false), R"({"CFBundleName":"Maps"})");
  EXPECT_EQ(plist_reply(xml, {}, false), "{}");
  EXPECT_EQ(plist_reply(xml, {"\xFF"}, false), "{}");  // an invalid name is the empty name
  // A null key array is allowed when the count is 0.
  EXPECT_EQ(reply(hostwin_plist_to_json_v2(text_bytes(xml), nullptr, 0)), "{}");
}

TEST(OrbhostPlist, ModeTwoKeepsEntriesWithRequestedKeys) {
  const char text[] =
      R"({ en = { CFBundleName = Maps; Other = x; }; fr = { Other = y; }; note = "str"; })";
  // Here "fr" is dropped because it holds none of the requested keys, and "note" because its value
  // is not a dictionary.
  EXPECT_EQ(plist_reply(text, {"CFBundleName"}, true), R"({"en":{"CFBundleName":"Maps"}})");
  std::vector<HostStrView> keys = {orbhost::str_view("Other")};
  EXPECT_EQ(parsed(reply(hostwin_plist_to_json_mode2_v2(text_bytes(text), keys.data(), 1))),
            parsed(R"({"en":{"Other":"x"},"fr":{"Other":"y"}})"));
}

TEST(OrbhostPlist, ErrorReplies) {
  auto error_of = [](std::string_view data) {
    return parsed(reply(hostwin_plist_to_json_all(text_bytes(data))))["error"].get<std::string>();
  };
  // A null pointer makes the buffer empty even with length 3, and the reply is an error, unlike
  // text holding only comments, which reads as an empty dictionary.
  EXPECT_EQ(reply(hostwin_plist_to_json(HostBytesRef{nullptr, 3}, nullptr, 0)),
            R"({"error":"Empty plist data"})");
  EXPECT_EQ(error_of(to_form("<plist><array><true/></array></plist>", true)),
            "Invalid plist: root is not a dictionary");
  EXPECT_EQ(error_of("(a, b)"), "Invalid plist: root is not a dictionary");
  const std::pair<std::string, std::string> cases[] = {
      {"{ a = b;\n c = d,\n }", "Failed to parse plist: unexpected ',' at line 2"},
      {"{ a = \"open", "Failed to parse plist: unterminated string at line 1"},
      {"{ a = (b\n", "Failed to parse plist: unexpected end of input at line 2"},
      {"/* never closed", "Failed to parse plist: unterminated comment at line 1"},
      {"{ a = <12 3>; }", "Failed to parse plist: odd number of hex digits in data at line 1"},
      {"{ a = \xFF; }", "Failed to parse plist: invalid UTF-8"},
      {"<?xml version=\"1.0\"?><plist><dict><key>a</key>",
       "Failed to parse plist: not a valid XML property list"},
      {"bplist00garbage", "Failed to parse plist: binary property list cut short"},
      {"bplist01", "Failed to parse plist: unsupported binary property list version"},
  };
  for (const auto& [data, message] : cases) EXPECT_EQ(error_of(data), message) << data;
}

TEST(OrbhostPlist, ValuesWithoutJsonFormFailAsTheWriter) {
  const char nan_text[] = "{ r = <*Rnan>; ok = 1; }";
  EXPECT_EQ(plist_reply(nan_text, {"ok"}, false), R"({"ok":"1"})");  // not picked: no failure
  const auto nan = parsed(plist_reply(nan_text, {"r"}, false))["error"].get<std::string>();
  EXPECT_TRUE(nan.starts_with("JSON serialization failed: ")) << nan;

  // The list is built through the API to get a UID value, which has no JSON counterpart. The
  // dictionary owns the items set on it, so freeing it releases them all.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "uid", plist_new_uid(3));
  plist_dict_set_item(dict, "s", plist_new_string("x"));
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(dict, &bin, &len);
  const std::string archive(bin, len);
  std::free(bin);
  plist_free(dict);
  // The UID entry does no harm while it is not picked; only the picked entries have to be writable
  // as JSON.
  EXPECT_EQ(plist_reply(archive, {"s"}, false), R"({"s":"x"})");
  const auto uid = parsed(plist_reply(archive, {"uid"}, false))["error"].get<std::string>();
  EXPECT_TRUE(uid.starts_with("JSON serialization failed: ")) << uid;
}

// In the first input \101 is octal for 65, the letter A, and the \UD83D\UDE00 pair must join into
// one character, U+1F600. An entry with no value, such as "b";, takes its key as its value.
TEST(OrbhostPlist, TextFormDetails) {
  // .strings: braceless top level, "key"; shorthand, UTF-16 with a byte-order mark, escapes.
  EXPECT_EQ(parsed(reply(hostwin_plist_to_json_all(text_bytes(
                "/* c */ \"a\" = \"x\\n\\t\\101\\U00e9\\UD83D\\UDE00\"; // c\n\"b\";")))),
            parsed(R"({"a":"x\n\tAé😀","b":"b"})"));
  const std::u16string u16 = u"\uFEFFCFBundleName = \"Карты\";";
  std::string le;
  // Writes the low byte first, so U+FEFF becomes FF FE, the mark of little-endian UTF-16.
  for (const char16_t c : u16) {
    le += char(c & 0xFF);
    le += char(c >> 8);
  }
  EXPECT_EQ(plist_reply(le, {"CFBundleName"}, false), R"({"CFBundleName":"Карты"})");
  EXPECT_EQ(reply(hostwin_plist_to_json_all(text_bytes("  // nothing\n"))), "{}");
  // A trailing comma in an array adds no empty element, and single quotes delimit strings as well.
  EXPECT_EQ(reply(hostwin_plist_to_json_all(text_bytes("{a=(x,y,);b='q';}"))),
            R"({"a":["x","y"],"b":"q"})");
  // With a repeated key the later value wins: a ends as 3, not 1.
  EXPECT_EQ(reply(hostwin_plist_to_json_all(text_bytes("{a=1;b=2;a=3;}"))), R"({"a":"3","b":"2"})");
}

TEST(OrbhostPlist, HostileInputIsBounded) {
  auto error_of = [](std::string_view data) {
    return parsed(reply(hostwin_plist_to_json_all(text_bytes(data))))["error"].get<std::string>();
  };
  // 300 levels pass the limit of 256, and the brackets are balanced, so depth alone is the reason
  // for the refusal.
  const std::string deep_text = "{a=" + std::string(300, '(') + std::string(300, ')') + ";}";
  EXPECT_EQ(error_of(deep_text), "Failed to parse plist: nesting deeper than 256 at line 1");
  std::string deep_xml = "<?xml version=\"1.0\"?><plist><dict><key>a</key>";
  for (int i = 0; i < 300; ++i) deep_xml += "<array>";
  for (int i = 0; i < 300; ++i) deep_xml += "</array>";
  deep_xml += "</dict></plist>";
  EXPECT_EQ(error_of(deep_xml), "Failed to parse plist: nesting deeper than 256");
  // One byte over 8 × 1048576. Blank text of permitted size would read as an empty dictionary, so
  // only the size can cause this error.
  const std::string huge((size_t{8} << 20) + 1, ' ');
  EXPECT_EQ(error_of(huge), "Failed to parse plist: data larger than 8 MiB");
}

// A binary property list from raw objects (one-byte references and offsets), top object 0.
std::string bplist(const std::vector<std::string>& objects, uint64_t claimed_count = 0) {
  // The parts follow in file order: the 8-byte header, the objects, the offset table and the
  // 32-byte trailer.
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const size_t table = out.size();
  // Each offset is stored in a single byte, so every object must start below 256.
  for (const size_t off : offsets) out += char(off);
  std::string trailer(32, '\0');
  // Bytes 6 and 7 of the trailer give the width of an offset and of an object reference, one byte
  // each here.
  trailer[6] = 1;
  trailer[7] = 1;
  // A claimed count of 0 means the real one; any other value lets a test lie about the table's
  // length.
  const uint64_t count = claimed_count ? claimed_count : objects.size();
  // The count is a big-endian 64-bit number: i = 0 shifts by 56 for the top byte, i = 7 by 0 for
  // the lowest. The next eight bytes stay zero and make object 0 the top.
  for (int i = 0; i < 8; ++i) trailer[8 + i] = char(count >> (56 - 8 * i));
  // Only the lowest byte of the table's position is written, so header and objects together must
  // stay under 256 bytes; the largest list below reaches 134.
  trailer[31] = char(table);
  return out + trailer;
}

TEST(OrbhostPlist, HostileBinaryStructureIsRefused) {
  auto error_of = [](std::string_view data) {
    return parsed(reply(hostwin_plist_to_json_all(text_bytes(data))))["error"].get<std::string>();
  };
  // Marker 0x51 is an ASCII string of length 1. The literal is split because "\x51a" would be read
  // as one longer hex escape. In the lists below, D1 01 02 is a dictionary with one entry, its key
  // in object 1 and its value in object 2.
  const std::string key =
      "\x51"
      "a";
  // {a: [self]}: a cycle.
  EXPECT_EQ(error_of(bplist({"\xD1\x01\x02", key, "\xA1\x02"})),
            "Failed to parse plist: binary property list with a cyclic object reference");
  // The array refers to object 9, but only objects 0 to 2 exist.
  EXPECT_EQ(error_of(bplist({"\xD1\x01\x02", key, "\xA1\x09"})),
            "Failed to parse plist: binary property list with an object reference out of range");
  // A string that claims 2 GB.
  EXPECT_EQ(error_of(bplist({"\xD1\x01\x02", key, "\x5F\x12\x7F\xFF\xFF\xFF"})),
            "Failed to parse plist: binary property list with an invalid object");
  // With one byte per offset, 2^60 entries would reach far past the end of the data, so the count
  // must be checked before the table is used.
  EXPECT_EQ(error_of(bplist({"\xD1\x01\x02", key, "\x08"}, uint64_t{1} << 60)),
            "Failed to parse plist: binary property list with an invalid offset table");
  // Each level refers twice to the next: 2^40 nodes once libplist copied the shared objects.
  std::vector<std::string> bomb = {"\xD1\x01\x02", key};
  // Array i becomes object 2 + i and names object 3 + i twice; the last, object 41, points to
  // object 42, the true value added after the loop. All indices fit the one-byte references.
  for (int i = 0; i < 40; ++i) bomb.push_back(std::string("\xA2") + char(3 + i) + char(3 + i));
  bomb.push_back("\x09");
  EXPECT_EQ(error_of(bplist(bomb)),
            "Failed to parse plist: binary property list with too many objects");
  // libplist asserts on a key holding NUL; a string value holding one it ends there.
  EXPECT_EQ(error_of(bplist({"\xD1\x01\x02",
                             std::string("\x53"
                                         "a\0b",
                                         4),
                             "\x09"})),
            "Failed to parse plist: binary property list with a NUL character in a key");
  // Marker 0x53 announces three characters. The explicit length 4 keeps the NUL and the b behind
  // it in the test data, so it is the reader that shortens the value to "a".
  EXPECT_EQ(reply(hostwin_plist_to_json_all(text_bytes(bplist({"\xD1\x01\x02", key,
                                                               std::string("\x53"
                                                                           "a\0b",
                                                                           4)})))),
            R"({"a":"a"})");
  constexpr char kNulXml[] =
      "<?xml version=\"1.0\"?><plist><dict><key>a\0</key><true/></dict></plist>";
  // The size counts the NUL inside the key and leaves out the literal's own terminator; building
  // from the pointer alone would cut the input at the key.
  EXPECT_EQ(error_of(std::string(kNulXml, sizeof kNulXml - 1)),
            "Failed to parse plist: NUL byte in an XML property list");
  // The same structure, small enough, reads.
  EXPECT_EQ(reply(hostwin_plist_to_json_all(
                text_bytes(bplist({"\xD1\x01\x02", key, "\xA2\x03\x03", "\x09"})))),
            R"({"a":[true,true]})");
}

}  // namespace
