// Proxy methods over a connection without a peer: the exact request, the reply's use, and what a
// lost connection, a short reply or an unresolved reference in a reply make of a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace calls_test {
namespace {

using tincta::ISpotcolor;
using tincta::ISpotcolorLibrary;
using tincta::ISpotcolors;

// The object id that Proxy uses unless told otherwise, and the module byte expected in each
// request header. Tests that need a second object pass an id of their own, such as 99, so the two
// can be told apart.
constexpr int kObject = 12;
constexpr unsigned char kModule = 7;

// The fake handler logs allocations, sends and frees in order, and answers each request with what
// its reply function returns. A test sets that function, makes a call on a proxy and then reads
// the log.
class ProxyTest : public ::testing::Test {
 protected:
  void TearDown() override { handler->Drop(); }

  template <class I>
  std::shared_ptr<I> Proxy(int objectId = kObject) {
    return MakeProxy<I>(handler, objectId);
  }
  // The first request sent since the events were cleared.
  Bytes Sent() {
    // The first send is the call itself. Later ones can be releases of proxies that were made
    // while the reply was decoded.
    for (const auto& e : handler->events)
      if (e.kind == Event::kSend) return e.bytes;
    // The failure is recorded without ending the test, and the empty bytes then fail the caller's
    // own comparison too.
    ADD_FAILURE() << "nothing was sent";
    return {};
  }
  int Frees() { return static_cast<int>(handler->Of(Event::kFree).size()); }

  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  CapturedRecords records;
};

TEST_F(ProxyTest, NotifyChangedSendsTheHeaderAloneAndGivesTheReplyBackUnread) {
  auto spotcolor = Proxy<ISpotcolor>();
  // Three bytes that this method has no use for. They make it visible below whether the proxy read
  // any of the reply.
  handler->reply = [](const Bytes&) { return StreamOf({1, 2, 3}); };
  spotcolor->notifyChanged();

  // The whole course of a call is three events in a fixed order: allocate the request, send it,
  // free the reply. The count is asserted first because the lines below index into the log.
  ASSERT_EQ(handler->events.size(), 3u);
  EXPECT_EQ(handler->events[0].kind, Event::kAllocate);
  EXPECT_EQ(handler->events[0].number, 9);
  EXPECT_EQ(handler->events[1].kind, Event::kSend);
  // The stream that is sent is the very one that was allocated.
  EXPECT_EQ(handler->events[1].stream, handler->events[0].stream);
  EXPECT_EQ(handler->events[1].bytes, Header(kObject, kModule, 229));
  // A reply is asked for even though the method returns nothing.
  EXPECT_TRUE(handler->allAskedForReply);
  EXPECT_EQ(handler->events[2].kind, Event::kFree);
  // It is the reply that is freed, not the request, and its three bytes are all still unread.
  EXPECT_EQ(handler->events[2].stream, handler->lastReply.get());
  EXPECT_EQ(handler->lastReply->Remaining(), 3u);
  EXPECT_TRUE(records.Take().empty());
}

// The id on the wire depends on nothing but the interface and the method.
TEST_F(ProxyTest, MethodIdsAreThoseOfTheCatalogue) {
  struct Case {
    const char* what;
    std::function<void()> call;
    int id;
  };
  auto spotcolors = Proxy<ISpotcolors>();
  auto library = Proxy<ISpotcolorLibrary>();
  auto spotcolor = Proxy<ISpotcolor>();
  auto server = Proxy<tincta::IServer>();
  auto reply = Proxy<tincta::IActionReply>();
  // Sixteen zero bytes are enough for each of these results to be decoded: a text reads length 0
  // and a bool reads false. Only the request matters here, so the records are not checked.
  handler->reply = [](const Bytes&) { return StreamOf(Bytes(16, 0)); };
  const Case cases[] = {
      {"ISpotcolors::resetSpotcolors", [&] { spotcolors->resetSpotcolors({}); }, 101},
      {"ISpotcolorLibrary::getName", [&] { library->getName(); }, 126},
      {"ISpotcolor::isChanged", [&] { spotcolor->isChanged(); }, 217},
      {"IServer::getSettingsServer", [&] { server->getSettingsServer("x"); }, 2},
      {"IActionReply::actionCompleted", [&] { reply->actionCompleted(true); }, 317},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sent returns the first send in the log, so the log has to be emptied before each call.
    handler->events.clear();
    c.call();
    const Bytes sent = Sent();
    // Guards the slice below, which would reach past the end of a shorter request.
    ASSERT_GE(sent.size(), 9u);
    // The method id follows 4 bytes of object id and 1 byte of module id, so it takes up bytes 5
    // to 8. For isChanged, 217 is D9 00 00 00 there.
    EXPECT_EQ(Bytes(sent.begin() + 5, sent.begin() + 9), Le32(c.id));
  }
}

TEST_F(ProxyTest, CreateTestChartWritesItsNineArgumentsInOrderIntoOneExactRequest) {
  auto spotcolors = Proxy<ISpotcolors>();
  handler->reply = [](const Bytes&) { return StreamOf({1}); };
  // The explicit length of 4 keeps the zero byte and the "th" after it; without it the string
  // would end at "p". The negative numbers check that signed values keep their bits.
  EXPECT_TRUE(spotcolors->createTestChart("name", "cm", "half", std::string("p\0th", 4), tincta::CMYKType(1, -2, 3, 400),
                                          5, "media", 6, -7));

  // A text is its 4-byte length and its bytes with no terminator, so "name" takes 8 bytes. The
  // colour value is simply its four integers, 16 bytes with nothing around them.
  const Bytes expected = Cat({Header(kObject, kModule, 118), Text("name"), Text("cm"), Text("half"),
                              Text(std::string("p\0th", 4)), Le32(1), Le32(-2), Le32(3), Le32(400), Le32(5),
                              Text("media"), Le32(6), Le32(-7)});
  // The sizes are written out again part by part and come to 76, which checks the expected bytes
  // themselves before they are used to judge the request.
  EXPECT_EQ(expected.size(), 9u + 8 + 6 + 8 + 8 + 16 + 4 + 9 + 4 + 4);
  ASSERT_EQ(handler->Of(Event::kAllocate).size(), 1u);
  // The allocation has to match the encoded length exactly, so the proxy must have worked out the
  // size before writing anything.
  EXPECT_EQ(handler->events[0].number, static_cast<int>(expected.size()));
  EXPECT_EQ(Sent(), expected);
  EXPECT_EQ(Frees(), 1);

  // The same method with empty texts and a reply of 0, so the result is shown to come from the
  // reply and not to be a constant.
  handler->reply = [](const Bytes&) { return StreamOf({0}); };
  EXPECT_FALSE(spotcolors->createTestChart("", "", "", "", {}, 0, "", 0, 0));
}

TEST_F(ProxyTest, RestoreFactoryDefaultsWritesTheContinentAsFourBytes) {
  auto server = Proxy<tincta::IServer>();
  for (auto continent : {tincta::CONTINENT_EUROPE, tincta::CONTINENT_US}) {
    handler->events.clear();
    server->restoreFactoryDefaults(continent);
    EXPECT_EQ(Sent(), Cat({Header(kObject, kModule, 8), Le32(continent)}));
    // 9 bytes of header and 4 for the enumeration.
    EXPECT_EQ(handler->events[0].number, 13);
  }
}

// ---- lost connection ----

class LostConnectionTest : public ProxyTest {
 protected:
  // An empty stream from Send is how a lost connection looks to a proxy.
  void SetUp() override {
    handler->reply = [](const Bytes&) { return Stream(); };
  }
  // The records of the call, checked to be the one lost-connection report of that method.
  void ExpectOneLostReport(const std::string& interfaceName, const std::string& method) {
    auto taken = records.Take();
    // Stops here if there is not exactly one record, because the checks below read it. Take also
    // empties the records, so a test can make one call after another and check each on its own.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].kind, "fatal");
    EXPECT_EQ(taken[0].severity, 1);
    EXPECT_EQ(taken[0].code, 11504);
    EXPECT_EQ(taken[0].message, "The connection was lost unexpectedly during method call but '" + interfaceName +
                                    "." + method + "' has a return value or out params!");
    EXPECT_EQ(taken[0].function, "velt::iface::tincta::" + interfaceName + "Proxy::" + method);
    EXPECT_EQ(taken[0].component, "TINCTA");
    // Only part of the source name is compared, which leaves the directory and the extension open.
    EXPECT_NE(taken[0].sourceFile.find("tinctaproxy"), std::string::npos);
    // There was no reply, so there is nothing to give back. The log is not cleared between calls,
    // so this holds for the whole test so far.
    EXPECT_EQ(Frees(), 0);
  }
};

TEST_F(LostConnectionTest, AddLibraryReportsOnceReturnsFalseAndLeavesTheOutParameter) {
  auto spotcolors = Proxy<ISpotcolors>();
  auto mine = Proxy<ISpotcolorLibrary>(99);
  std::shared_ptr<ISpotcolorLibrary> library = mine;
  EXPECT_FALSE(spotcolors->addLibrary("lib", library));
  // The same proxy as before, not merely an equal one: shared pointers compare by address. Compare
  // the unresolved reference further down, where a complete reply does empty the parameter.
  EXPECT_EQ(library, mine);
  ExpectOneLostReport("Spotcolors", "addLibrary");
}

TEST_F(LostConnectionTest, EveryResultKindComesBackAsItsDefault) {
  auto library = Proxy<ISpotcolorLibrary>();
  auto spotcolors = Proxy<ISpotcolors>();
  auto defaults = Proxy<tincta::IColorDefaults>();
  auto curves = Proxy<tincta::ICurvePresets>();
  auto configuration = Proxy<tincta::IConfiguration>();

  EXPECT_EQ(library->getName(), "");
  ExpectOneLostReport("SpotcolorLibrary", "getName");
  EXPECT_TRUE(spotcolors->find("a", "b", 1, 2).empty());
  ExpectOneLostReport("Spotcolors", "find");
  EXPECT_EQ(library->getLibraryType(), tincta::SPOTCOLORLIBRARYTYPE_FACTORY_INSTALLED);
  ExpectOneLostReport("SpotcolorLibrary", "getLibraryType");
  // Written as a cast of 0 because the check is about the value-initialised default, whatever that
  // enumerator is called.
  EXPECT_EQ(defaults->getDeviceRGBIntent(), static_cast<velt::iface::vendaro::RenderingIntent>(0));
  ExpectOneLostReport("ColorDefaults", "getDeviceRGBIntent");
  EXPECT_FALSE(defaults->getCMYKSaturationIntentICCComplient());
  ExpectOneLostReport("ColorDefaults", "getCMYKSaturationIntentICCComplient");
  EXPECT_EQ(configuration->getSpotcolors(), nullptr);
  ExpectOneLostReport("Configuration", "getSpotcolors");
  EXPECT_TRUE(configuration->getHalftoneNames().empty());
  ExpectOneLostReport("Configuration", "getHalftoneNames");

  tincta::CmykCurveSettings settings;
  // The name makes the settings differ from a default-constructed value. Without it, a proxy that
  // reset the out parameter would pass unnoticed.
  settings.setPresetName("kept");
  const tincta::CmykCurveSettings before = settings;
  EXPECT_FALSE(curves->get("x", settings));
  EXPECT_EQ(settings, before);
  ExpectOneLostReport("CurvePresets", "get");
}

TEST_F(LostConnectionTest, AMethodWithoutResultNoticesNothing) {
  auto spotcolors = Proxy<ISpotcolors>();
  auto spotcolor = Proxy<ISpotcolor>();
  CountingHooks hooks;
  // An object of the client's own, so the lost call here is one that also carries a reference.
  auto listener = std::make_shared<Recording<tincta::ISpotcolorLibraryListener, CountingHooks>>(hooks);
  spotcolors->subscribe(listener);
  spotcolor->setName("x");
  // Both requests did go out, so the silence below is not due to calls that were never made.
  EXPECT_EQ(handler->Of(Event::kSend).size(), 2u);
  EXPECT_EQ(Frees(), 0);
  EXPECT_TRUE(records.Take().empty());
}

// ---- replies that do not hold what the stub writes ----

TEST_F(ProxyTest, AShortReplyIsReportedAndGivesTheDefaultWithoutTouchingTheOutParameter) {
  auto library = Proxy<ISpotcolorLibrary>();
  auto spotcolors = Proxy<ISpotcolors>();
  auto spotcolor = Proxy<ISpotcolor>();
  struct Case {
    const char* what;
    Bytes reply;
    std::function<void()> call;
  };
  // A valid reference for the out parameters to start from, so that leaving it and emptying it
  // give different outcomes.
  auto mine = Proxy<ISpotcolorLibrary>(99);
  // Each reply breaks off at a different point. In the first, the length says 10 but only the 7
  // bytes of a complete "abc" text follow; the enumeration needs 4 bytes and gets 2; the count
  // promises 5 elements and only 4 bytes follow.
  const Case cases[] = {
      {"text longer than the reply", Cat({Le32(10), Text("abc")}),
       [&] { EXPECT_EQ(library->getName(), ""); }},
      {"no bytes for a bool", {}, [&] { EXPECT_FALSE(spotcolor->isChanged()); }},
      {"half an enumeration", {1, 0}, [&] {
         EXPECT_EQ(library->getLibraryType(), tincta::SPOTCOLORLIBRARYTYPE_FACTORY_INSTALLED);
       }},
      {"a count beyond the elements", Cat({Le32(5), Le32(1)}), [&] { EXPECT_TRUE(spotcolors->find("", "", 0, 0).empty()); }},
      {"the result without the out parameter", {1}, [&] {
         // The byte 1 would mean true, but the library id after it is missing. The call returns
         // false all the same: a result is not used when the rest of the reply cannot be read.
         std::shared_ptr<ISpotcolorLibrary> out = mine;
         EXPECT_FALSE(spotcolors->addLibrary("lib", out));
         EXPECT_EQ(out, mine);
       }},
      {"half an out text", Cat({Bytes{1}, Le32(8), Bytes{'a'}}), [&] {
         // The length says 8 and a single byte follows. The old text stays whole, without a
         // partial "a" in it.
         std::string out = "kept";
         EXPECT_FALSE(spotcolors->exportLibrary(mine, out));
         EXPECT_EQ(out, "kept");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handler->events.clear();
    // Emptied with the events, so that the first entry below is this case's reply.
    handler->replies.clear();
    handler->reply = [bytes = c.reply](const Bytes&) { return StreamOf(bytes); };
    c.call();
    auto messages = records.TakeMessages();
    // Searches the messages instead of comparing the full list, so a case may leave other reports
    // beside this one.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Malformed reply"), messages.end());
    // The reply goes back exactly once (a proxy made on the way sends its release afterwards).
    ASSERT_FALSE(handler->replies.empty());
    EXPECT_EQ(handler->FreesOf(handler->replies[0]), 1);
  }
}

TEST_F(ProxyTest, AnUnresolvedReferenceInAReplyEmptiesTheOutParameterAndKeepsTheResult) {
  auto spotcolors = Proxy<ISpotcolors>();
  // The handler now makes no proxy for an id it is given, so the 99 in the reply cannot be
  // resolved although its bytes are complete.
  handler->makeProxies = false;
  handler->reply = [](const Bytes&) { return StreamOf(Cat({Bytes{1}, Le32(99)})); };
  // Starts as a real proxy, so the nullptr below can only come from the call.
  std::shared_ptr<ISpotcolor> out = Proxy<ISpotcolor>(98);
  // The reply has its full length, so the result stands and no "Malformed reply" appears among the
  // messages; only the reference itself is reported.
  EXPECT_TRUE(spotcolors->get("name", out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(records.TakeMessages(), std::vector<std::string>{"Failed to decode Spotcolor"});
  EXPECT_EQ(handler->FreesOf(handler->replies[0]), 1);
}

TEST_F(ProxyTest, ExportLibrarySendsTheLibraryIdAndReplacesTheTextAlsoWithAnEmptyOne) {
  auto spotcolors = Proxy<ISpotcolors>();
  auto library = Proxy<ISpotcolorLibrary>(33);
  handler->reply = [](const Bytes&) { return StreamOf(Cat({Bytes{1}, Text("")})); };
  // The old text is there to be overwritten: an empty text in a complete reply is a value like any
  // other and replaces it.
  std::string path = "old";
  EXPECT_TRUE(spotcolors->exportLibrary(library, path));
  EXPECT_EQ(path, "");
  // The request ends after the library's id, 13 bytes in all. The old content of the out parameter
  // is not sent.
  EXPECT_EQ(Sent(), Cat({Header(kObject, kModule, 103), Le32(33)}));
  EXPECT_TRUE(records.Take().empty());
}

}  // namespace
}  // namespace calls_test
