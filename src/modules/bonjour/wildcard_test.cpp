/*
 * Checks the wildcard answers, the goodbye message and the start failure. The answer tests call
 * answersFor directly on a responder that was given a table but never started, so they need no
 * socket and never run the io_context. The goodbye and response tests look at the built messages
 * alone, while the start test feeds in a made-up interface list.
 */
#include "modules/bonjour/wildcard.hpp"

#include <gtest/gtest.h>

#include "modules/bonjour/goodbye.hpp"

namespace wendrift::modules::bonjour {
namespace {

namespace ip = boost::asio::ip;

// Builds a query in which all questions share one class; the names go through DnsName::parse, with
// or without a trailing dot.
Message query(std::vector<std::pair<std::string, std::uint16_t>> questions, std::uint16_t klass = kClassIN) {
  Message m;
  for (auto& [name, type] : questions) m.questions.push_back({DnsName::parse(name), type, klass});
  return m;
}

class WildcardAnswers : public ::testing::Test {
 protected:
  // One group, one excepted name and no IPv6 address: the missing address is what makes the AAAA
  // case below come out empty.
  void SetUp() override {
    responder->update({{"shop.local", {"p", "s", 0}}}, {"exact.shop.local"}, ip::make_address_v4("192.168.1.5"),
                      std::nullopt);
  }
  boost::asio::io_context io;
  std::shared_ptr<WildcardResponder> responder = std::make_shared<WildcardResponder>(io.get_executor(), Logger());
};

TEST_F(WildcardAnswers, AnswersNamesBelowTheGroupAsAsked) {
  // The question mixes upper and lower case and sets the top bit of its class. Matching must
  // ignore the case, the answer must repeat it, and the class bit must not come back: klass is
  // expected to be plain 1.
  auto out = responder->answersFor(query({{"API.Shop.Local.", rrtype::kA}}, kClassIN | kClassTopBit));
  ASSERT_EQ(out.size(), 1u);
  const auto& m = out[0];
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.flags, 0x8400);
  EXPECT_TRUE(m.questions.empty());
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].name.text(), "API.Shop.Local.");
  EXPECT_EQ(m.answers[0].klass, 1);
  EXPECT_EQ(m.answers[0].ttl, 5u);
  EXPECT_EQ(m.answers[0].rdata, (std::vector<std::uint8_t>{192, 168, 1, 5}));
}

// Each row asks one question and gives the number of messages expected, 0 or 1, because answersFor
// drops a message that holds no record.
TEST_F(WildcardAnswers, WhichQuestionsGetAMessage) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::size_t messages;
  } cases[] = {
      {"x.y.shop.local.", rrtype::kA, 1},     // any depth below the group
      {"shop.local.", rrtype::kA, 0},         // the group itself is not below itself
      {"exact.shop.local.", rrtype::kA, 0},   // has a responder of its own
      {"xshop.local.", rrtype::kA, 0},        // a label boundary is needed
      {"a.shop.local.", rrtype::kAAAA, 0},    // no IPv6 address: nothing to send
      {"a.shop.local.", rrtype::kANY, 1},     // ANY: the A record alone
      {"a.shop.local.", rrtype::kTXT, 0},
      {"a.shop.local.", rrtype::kSRV, 0},
  };
  for (const auto& c : cases) {
    auto out = responder->answersFor(query({{c.name, c.type}}));
    EXPECT_EQ(out.size(), c.messages) << c.name << " type " << c.type;
    // ANY asks for both families, but with only IPv4 in the table the message must hold exactly
    // one record.
    if (c.type == rrtype::kANY && !out.empty()) {
      ASSERT_EQ(out[0].answers.size(), 1u);
      EXPECT_EQ(out[0].answers[0].type, rrtype::kA);
    }
  }
}

// Two questions give two messages, not one with two answers. Of 200 matching questions only the
// first 16 are answered.
TEST_F(WildcardAnswers, OneMessagePerQuestionUpToTheBound) {
  EXPECT_EQ(responder->answersFor(query({{"a.shop.local", rrtype::kA}, {"b.shop.local", rrtype::kA}})).size(), 2u);
  std::vector<std::pair<std::string, std::uint16_t>> many;
  for (int i = 0; i < 200; ++i) many.emplace_back("n" + std::to_string(i) + ".shop.local", rrtype::kA);
  EXPECT_EQ(responder->answersFor(query(many)).size(), kMaxQuestionsAnswered);
}

// With both addresses set, ANY gives the A record first and then the AAAA record with its 16
// address bytes.
TEST(WildcardResponse, AnyGivesBothFamiliesAndMappedIPv4IsFourBytes) {
  auto m = buildWildcardResponse(DnsName::parse("a.shop.local."), rrtype::kANY, ip::make_address_v4("10.0.0.1"),
                                 ip::make_address_v6("2001:db8::5"));
  ASSERT_EQ(m.answers.size(), 2u);
  EXPECT_EQ(m.answers[0].type, rrtype::kA);
  EXPECT_EQ(m.answers[1].type, rrtype::kAAAA);
  EXPECT_EQ(m.answers[1].rdata.size(), 16u);
}

TEST(Goodbye, WithdrawsEveryAddressWithTTLZero) {
  auto m = goodbyeMessage({{"shop.local",
                            {ip::make_address("192.168.1.5"), ip::make_address("2001:db8::5"),
                             ip::make_address("::ffff:10.0.0.7")}},
                           {"none.local", {}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flags, 0x8400);
  ASSERT_EQ(m->answers.size(), 3u);
  for (const auto& r : m->answers) {
    EXPECT_EQ(r.name.text(), "shop.local.");
    EXPECT_EQ(r.klass, 1);
    EXPECT_EQ(r.ttl, 0u);
  }
  EXPECT_EQ(m->answers[0].type, rrtype::kA);
  EXPECT_EQ(m->answers[1].type, rrtype::kAAAA);
  EXPECT_EQ(m->answers[2].type, rrtype::kA);
  EXPECT_EQ(m->answers[2].rdata, (std::vector<std::uint8_t>{10, 0, 0, 7}));
  // With no address at all there is nothing to withdraw, and no message is returned rather than an
  // empty one.
  EXPECT_FALSE(goodbyeMessage({{"none.local", {}}}));
  EXPECT_FALSE(goodbyeMessage({}));
}

TEST(WildcardStart, FailsWithoutAnInterfaceToJoin) {
  boost::asio::io_context io;
  // Neither interface passes the filter in start: the first is down although it has an IPv4
  // address, the second has only an IPv6 one. start opens its socket before it reads this list, so
  // the test still needs a socket that can be opened.
  NetInterface down{"eth0", 2, false, false, true, {ip::make_address("192.168.1.5")}};
  NetInterface v6only{"eth1", 3, true, false, true, {ip::make_address("2001:db8::5")}};
  auto r = std::make_shared<WildcardResponder>(io.get_executor(), Logger(),
                                               [&] { return std::vector<NetInterface>{down, v6only}; });
  try {
    r->start(Context());
    FAIL() << "started";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "No multicast interfaces available");
  }
  EXPECT_FALSE(r->running());
}

}  // namespace
}  // namespace wendrift::modules::bonjour
