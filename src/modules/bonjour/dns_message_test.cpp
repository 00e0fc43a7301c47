/*
 * Tests the DNS codec against literal wire bytes as well as against itself. Fixed byte lists pin
 * the encoder's layout and the decoder's handling of compression, while a round trip covers the
 * record builders. The remaining tests feed in broken messages and names that cannot be written,
 * and compare names without regard to case.
 */
#include "modules/bonjour/dns_message.hpp"

#include <gtest/gtest.h>

namespace wendrift::modules::bonjour {
namespace {

std::vector<std::uint8_t> hex(std::initializer_list<int> bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

TEST(DnsMessage, EncodesNamesInFullWithoutCompression) {
  Message m;
  m.flags = kFlagsAuthoritativeResponse;
  auto name = DnsName::parse("API.Shop.Local.");
  m.answers.push_back(addressRecord(name, std::array<std::uint8_t, 4>{192, 168, 1, 5}, 5, false));
  // The same owner again, since a repeated name is exactly what a compressing encoder would
  // shorten to a pointer.
  m.answers.push_back(addressRecord(name, std::array<std::uint8_t, 4>{10, 0, 0, 1}, 5, false));
  auto wire = encodeMessage(m);
  auto owner = hex({3, 'A', 'P', 'I', 4, 'S', 'h', 'o', 'p', 5, 'L', 'o', 'c', 'a', 'l', 0});
  // The 12-byte header: id 0, flags 0x8400, no questions, two answers and two empty sections.
  std::vector<std::uint8_t> want = hex({0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0});
  for (int i = 0; i < 2; ++i) {
    want.insert(want.end(), owner.begin(), owner.end());
    // After the owner come type 1, class 1, a four-byte TTL of 5, data length 4 and the address.
    auto rest = i == 0 ? hex({0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 192, 168, 1, 5}) : hex({0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 10, 0, 0, 1});
    want.insert(want.end(), rest.begin(), rest.end());
  }
  EXPECT_EQ(wire, want);
}

TEST(DnsMessage, DecodesCompressedQueryKeepingCaseAndClassBits) {
  // Two questions, the second's name a pointer into the first.
  auto wire = hex({0x12, 0x34, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0,
                   1, 'X', 4, 'S', 'h', 'o', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 28, 0x80, 1,
                   1, 'y', 0xc0, 14, 0, 255, 0, 1});
  // The pointer c0 14 leads to offset 14: 12 header bytes plus the two bytes of "X" put it at
  // "Shop", so "y" continues as "y.Shop.local".
  auto m = decodeMessage(wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_FALSE(m->isResponse());
  ASSERT_EQ(m->questions.size(), 2u);
  EXPECT_EQ(m->questions[0].name.text(), "X.Shop.local.");
  EXPECT_EQ(m->questions[0].type, rrtype::kAAAA);
  // Class 1 with the top bit set; decoding must not strip the request for a unicast answer.
  EXPECT_EQ(m->questions[0].klass, 0x8001);
  EXPECT_EQ(m->questions[1].name.text(), "y.Shop.local.");
  EXPECT_EQ(m->questions[1].type, rrtype::kANY);
}

TEST(DnsMessage, RoundTripsEveryRecordKind) {
  Message m;
  m.id = 7;
  m.flags = kFlagsAuthoritativeResponse;
  auto host = DnsName::parse("shop.local");
  auto inst = DnsName::parse("shop._http._tcp.local");
  m.questions.push_back({host, rrtype::kANY, kClassIN});
  m.answers = {ptrRecord(DnsName::parse("_http._tcp.local"), inst, 450), srvRecord(inst, 8443, host, 120),
               emptyTxtRecord(inst, 450)};
  m.additionals = {addressRecord(host, std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 120, true),
                   nsecRecord(host, {rrtype::kA, rrtype::kAAAA}, 450)};
  // The comparisons below are exact, so name case, TTL, flush bits and rdata all have to survive
  // both directions.
  auto back = decodeMessage(encodeMessage(m));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isResponse());
  EXPECT_EQ(back->answers, m.answers);
  EXPECT_EQ(back->additionals, m.additionals);
}

TEST(DnsMessage, RefusesWhatIsNotAMessageOrCannotBeWritten) {
  // Six bytes are fewer than a header needs.
  EXPECT_FALSE(decodeMessage(hex({0, 0, 0, 0, 0, 1})));
  EXPECT_FALSE(decodeMessage(hex({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a'})));  // question cut short
  Message m;
  // The label is one byte over the limit of 63.
  m.answers.push_back(addressRecord(DnsName{{std::string(64, 'a'), "local"}}, std::array<std::uint8_t, 4>{}, 0, false));
  EXPECT_THROW(encodeMessage(m), std::exception);
  // Replaces the long label, so this second throw can come only from the empty one.
  m.answers[0].name = DnsName{{"a", "", "local"}};
  EXPECT_THROW(encodeMessage(m), std::exception);
}

TEST(DnsName, ComparesWithoutAsciiCase) {
  EXPECT_TRUE(DnsName::parse("Shop.LOCAL.").sameAs(DnsName::parse("shop.local")));
  EXPECT_FALSE(DnsName::parse("shop.local").sameAs(DnsName::parse("a.shop.local")));
  EXPECT_EQ(DnsName::parse("").text(), ".");
}

}  // namespace
}  // namespace wendrift::modules::bonjour
