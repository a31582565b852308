// Receive called directly with a recording connection: the release path, unsupported and
// malformed requests, the module byte, the order of Free, call and Allocate, the bootstrap path.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "connector.h"
#include "stubs.h"
#include "support.h"

namespace calls_test {
namespace {

using tincta::ICMSet;

// An arbitrary non-zero module byte for the requests built here; TheModuleByteIsNotLookedAt shows
// that other values get the same answer.
constexpr unsigned char kModule = 7;

// What the runtime hands a stub: the request past its object id.
Stream Request(int methodId, const Bytes& arguments = {}, unsigned char module = kModule) {
  // One module byte, the method id as four little-endian bytes, then the arguments as already
  // encoded: Request(131, Le32(3)) is 1 + 4 + 4 = 9 bytes.
  return StreamOf(Cat({Bytes{module}, Le32(methodId), arguments}));
}

// The implementations' hooks write into the handler's own event list, so one sequence shows how a
// call lies between Free and Allocate. The tests compare that sequence, not just the counts.
class StubTest : public ::testing::Test {
  public:
  void SetUp() override { hooks.log = &handler->events; }
  void TearDown() override { handler->Drop(); }

  // Public because the case tables call it through a StubTest&, which C++ would refuse for a
  // protected member even inside the derived test classes. The fixture also keeps a reference to
  // each implementation, so it lives until the test ends.
  template <class I>
  std::shared_ptr<sendra::IStub> StubOf() {
    auto implementation = std::make_shared<Recording<I, CountingHooks>>(hooks);
    implementations.push_back(implementation);
    return MakeStub<I>(handler, implementation);
  }
  std::vector<Event::Kind> Kinds() const {
    std::vector<Event::Kind> kinds;
    for (const auto& e : handler->events) kinds.push_back(e.kind);
    return kinds;
  }
  // Taking the records empties them, so a loop can call this once per case. A failed ASSERT leaves
  // only this helper, not the calling test; it is there to protect taken[0].
  void ExpectOneReport(const std::string& message, const std::string& stub) {
    auto taken = records.Take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].message, message);
    EXPECT_EQ(taken[0].function, "velt::iface::tincta::" + stub + "Stub::Receive");
    EXPECT_EQ(taken[0].component, "TINCTA");
    EXPECT_EQ(taken[0].severity, 1);
    EXPECT_EQ(taken[0].code, 11504);
  }

  // Declared before the hooks, which hold a pointer into its event list: members are destroyed in
  // reverse order, so the list outlives them.
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>(true);
  CountingHooks hooks;
  std::vector<std::shared_ptr<void>> implementations;
  CapturedRecords records;
};

TEST_F(StubTest, ReleaseHandsTheCountOnAndAnswersWithNoBytesBeforeGivingTheRequestBack) {
  auto stub = StubOf<ICMSet>();
  // Zero and negative counts must arrive unchanged too: the stub passes the number on without
  // judging it.
  for (int count : {3, 0, -5}) {
    SCOPED_TRACE(count);
    handler->events.clear();
    // Held in a local so that the buffer stays alive and its address can still be told from the
    // reply's after Receive returns.
    Stream request = Request(131, Le32(count));
    Stream reply = stub->Receive(request, handler);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Capacity(), 0u);
    // A release gives the request back last, the reverse of an ordinary method, which frees it
    // before the call.
    EXPECT_EQ(Kinds(), (std::vector<Event::Kind>{Event::kRelease, Event::kAllocate, Event::kFree}));
    EXPECT_EQ(handler->events[0].number, count);
    EXPECT_EQ(handler->events[0].name, "CMSet");
    EXPECT_EQ(handler->releasedStub, stub.get());
    EXPECT_EQ(handler->events[1].stream, reply.get());
    EXPECT_EQ(handler->events[2].stream, request.get());
  }
  // The count goes to the connection alone; the implementation never hears of a release.
  EXPECT_TRUE(hooks.Calls().empty());
  EXPECT_TRUE(records.Take().empty());
}

TEST_F(StubTest, AMethodWithoutArgumentsGivesTheRequestBackFirstAndAMethodWithoutResultAnswersWithNoBytes) {
  auto stub = StubOf<ICMSet>();
  Stream request = Request(157);  // clearMediaForCalibration
  Stream reply = stub->Receive(request, handler);
  ASSERT_NE(reply, nullptr);
  // No result still means a stream of capacity 0. A null reply is what refused and unreadable
  // requests get, so the two must stay distinct.
  EXPECT_EQ(reply->Capacity(), 0u);
  EXPECT_EQ(Kinds(), (std::vector<Event::Kind>{Event::kFree, Event::kCall, Event::kAllocate}));
  EXPECT_EQ(handler->events[0].stream, request.get());
  EXPECT_EQ(handler->events[1].number, 157);
  EXPECT_EQ(handler->events[2].number, 0);
}

TEST_F(StubTest, TheModuleByteIsNotLookedAt) {
  auto stub = StubOf<ICMSet>();
  // Both ends of the byte's range and the usual value.
  for (unsigned char module : {0, 7, 255}) {
    Stream reply = stub->Receive(Request(132, {}, module), handler);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Written(*reply), Bytes{0});
  }
  EXPECT_EQ(hooks.Calls(), (std::vector<int>{132, 132, 132}));
}

// Overrides get itself, so the counting hook is bypassed and no call is recorded for it.
struct CMSetsGiving : Recording<tincta::ICMSets, CountingHooks> {
  explicit CMSetsGiving(CountingHooks& hooks) : Recording<tincta::ICMSets, CountingHooks>(hooks) {}
  std::shared_ptr<ICMSet> get(const std::string&) override { return set; }
  std::shared_ptr<ICMSet> set;
};

TEST_F(StubTest, AnInterfaceResultIsTheIdOfTheStubRegisteredForIt) {
  auto sets = std::make_shared<CMSetsGiving>(hooks);
  sets->set = std::make_shared<Recording<ICMSet, CountingHooks>>(hooks);
  auto stub = MakeStub<tincta::ICMSets>(handler, sets);
  Stream reply = stub->Receive(Request(70, Text("name")), handler);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Capacity(), 4u);
  // The fake handler registers the first exported object under 40, and the reply is nothing but
  // that id in four bytes.
  EXPECT_EQ(Written(*reply), Le32(40));
  auto registered = std::dynamic_pointer_cast<tincta::CMSetStub>(handler->GetStub(40));
  ASSERT_NE(registered, nullptr);
  // Pointer equality: the registered stub must serve the very object that get returned.
  EXPECT_EQ(registered->GetInstance(), sets->set);
}

// A reference that resolves to nothing is the marshaller's report; the call still happens.
TEST_F(StubTest, AnUnresolvedReferenceInARequestReachesTheImplementationEmpty) {
  // Must be set before Receive, because the id 99 is resolved through the handler while the
  // arguments are decoded.
  handler->makeProxies = false;
  auto stub = StubOf<tincta::ICMSets>();
  Stream reply = stub->Receive(Request(65, Le32(99)), handler);  // subscribeListener
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Capacity(), 0u);
  EXPECT_EQ(records.TakeMessages(), std::vector<std::string>{"Failed to decode CMSetsListener"});
  EXPECT_EQ(hooks.Calls(), std::vector<int>{65});
}

// ---- requests that no method takes ----

struct UnsupportedCase {
  const char* stub;
  // A function rather than a stub, since StubOf needs the interface type at compile time and the
  // running test's fixture at run time.
  std::function<std::shared_ptr<sendra::IStub>(StubTest&)> make;
  int id;
  int validId;  // then answered normally
  Bytes validArguments;
};

TEST_F(StubTest, IdsOutsideTheBlockAreReportedOnceAndGetNoReplyAndTheStubGoesOn) {
  auto cmSet = [](StubTest& t) { return t.StubOf<ICMSet>(); };
  const UnsupportedCase cases[] = {
      {"CMSet", cmSet, 161, 132, {}},
      {"Profile", [](StubTest& t) { return t.StubOf<tincta::IProfile>(); }, 175, 162, {}},
      {"Spotcolor", [](StubTest& t) { return t.StubOf<tincta::ISpotcolor>(); }, 0, 217, {}},
      {"CMSet", cmSet, -1, 132, {}},
      {"CMSet", cmSet, INT_MIN, 132, {}},
      {"CMSet", cmSet, 2, 132, {}},
      {"Server", [](StubTest& t) { return t.StubOf<tincta::IServer>(); }, -131, 8, Le32(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stub) + " " + std::to_string(c.id));
    auto stub = c.make(*this);
    handler->events.clear();
    hooks.calls.clear();
    // The four extra bytes would satisfy a release's count, so the refusal is due to the id and
    // not to a short request.
    EXPECT_EQ(stub->Receive(Request(c.id, Le32(3)), handler), nullptr);
    ExpectOneReport("Unsupported method", c.stub);
    EXPECT_TRUE(handler->events.empty());  // no Allocate, the request is not given back
    // The helper has emptied the records, so the check for none below concerns this second request
    // alone.
    Stream reply = stub->Receive(Request(c.validId, c.validArguments), handler);
    EXPECT_NE(reply, nullptr);
    EXPECT_EQ(hooks.Calls(), std::vector<int>{c.validId});
    EXPECT_TRUE(records.Take().empty());
  }
}

// Every stub: 0 (but in ServerStub), the ids next to its block, and negative ids.
TEST_F(StubTest, EveryStubRefusesTheIdsAroundItsBlock) {
  int interfaces = 0;
  fakes::ForEachInterface([&](const fakes::InterfaceInfo& info, auto tag) {
    using I = typename decltype(tag)::type;
    ++interfaces;
    auto stub = StubOf<I>();
    const bool server = std::string(info.name) == "Server";
    // A block is the release id followed by one id per method, so release id + methodCount is the
    // last one in it. Methods 176 to 215, for example, make 216 the first id past the end.
    std::vector<int> ids = {info.releaseId + info.methodCount + 1, -1, -info.releaseId, INT_MIN};
    // Server is left out because 0 is its bootstrap request, which gets an answer.
    if (!server) ids.insert(ids.end(), {0, info.releaseId - 1});
    for (int id : ids) {
      SCOPED_TRACE(std::string(info.name) + " " + std::to_string(id));
      EXPECT_EQ(stub->Receive(Request(id), handler), nullptr);
      ExpectOneReport("Unsupported method", info.name);
    }
  });
  // Guards against a loop that visits too few interfaces and passes without testing them.
  EXPECT_EQ(interfaces, 33);
  EXPECT_TRUE(hooks.Calls().empty());
  // The events are not cleared between stubs, so this covers every refused id of the whole loop.
  EXPECT_TRUE(handler->Of(Event::kAllocate).empty());
}

// ---- requests that cannot be read ----

TEST_F(StubTest, ATruncatedRequestNeverReachesTheImplementation) {
  struct Case {
    const char* what;
    const char* stub;
    std::function<std::shared_ptr<sendra::IStub>(StubTest&)> make;
    Bytes request;
  };
  auto cmSet = [](StubTest& t) { return t.StubOf<ICMSet>(); };
  auto prefix = [](int id) { return Cat({Bytes{kModule}, Le32(id)}); };
  // Each request breaks off at a different point: inside a text, an int, the release count, a
  // later argument or the method id. The first announces 100 characters and carries two.
  const Case cases[] = {
      {"text longer than the request", "CMSet", cmSet, Cat({prefix(137), Le32(100), Bytes{'a', 'b'}})},
      {"half an int", "CMSet", cmSet, Cat({prefix(149), Bytes{1, 2}})},
      {"a release without its count", "CMSet", cmSet, Cat({prefix(131), Bytes{3}})},
      {"three of nine arguments", "Spotcolors", [](StubTest& t) { return t.StubOf<tincta::ISpotcolors>(); },
       Cat({prefix(118), Text("a"), Text("b"), Text("c")})},
      {"the first of five arguments cut", "CMSet", cmSet, Cat({prefix(147), Bytes{1}})},
      {"no method id", "CMSet", cmSet, Bytes{kModule, 1}},
      // Read as id 0 it would be taken for the bootstrap request.
      {"no method id to the server", "Server", [](StubTest& t) { return t.StubOf<tincta::IServer>(); },
       Bytes{0}},
      {"nothing at all", "Server", [](StubTest& t) { return t.StubOf<tincta::IServer>(); }, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stub = c.make(*this);
    handler->events.clear();
    Stream request = StreamOf(c.request);
    EXPECT_EQ(stub->Receive(request, handler), nullptr);
    ExpectOneReport("Malformed request", c.stub);
    // The lone Free also rules out a release: a cut count is not handed on. Unlike an unsupported
    // id, an unreadable request is given back by the stub.
    EXPECT_EQ(Kinds(), std::vector<Event::Kind>{Event::kFree});
    EXPECT_EQ(handler->FreesOf(request), 1);
  }
  EXPECT_TRUE(hooks.Calls().empty());
}

TEST_F(StubTest, AStubWithoutImplementationAnswersNothing) {
  // Method 132 takes no arguments, so the request is readable and only the absent implementation
  // can stop it.
  auto stub = MakeStub<ICMSet>(handler, nullptr);
  Stream request = Request(132);
  EXPECT_EQ(stub->Receive(request, handler), nullptr);
  ExpectOneReport("No implementation", "CMSet");
  EXPECT_EQ(Kinds(), std::vector<Event::Kind>{Event::kFree});
}

struct ThrowingCMSet : Recording<ICMSet, CountingHooks> {
  explicit ThrowingCMSet(CountingHooks& hooks) : Recording<ICMSet, CountingHooks>(hooks) {}
  bool isFactoryInstalled() override { throw std::runtime_error("broken"); }
};

TEST_F(StubTest, AnImplementationThatThrowsLeavesReceiveWithTheRequestAlreadyGivenBack) {
  auto implementation = std::make_shared<ThrowingCMSet>(hooks);
  auto stub = MakeStub<ICMSet>(handler, implementation);
  Stream request = Request(132);
  EXPECT_THROW(stub->Receive(request, handler), std::runtime_error);
  // Free comes before the call, so the exception cannot skip it, and no reply has been allocated
  // yet that could be lost.
  EXPECT_EQ(Kinds(), std::vector<Event::Kind>{Event::kFree});
  EXPECT_EQ(handler->FreesOf(request), 1);
  // The stub answers the next request.
  EXPECT_NE(stub->Receive(Request(133), handler), nullptr);
}

TEST_F(StubTest, TheBootstrapRequestGetsTheServerReferenceAndTheVersion) {
  auto server = std::make_shared<Recording<tincta::IServer, CountingHooks>>(hooks);
  auto stub = MakeStub<tincta::IServer>(handler, server, 0);
  Stream request = Request(0, {}, 0);
  Stream reply = stub->Receive(request, handler);
  ASSERT_NE(reply, nullptr);
  // The server's reference comes first, as the id of a stub newly registered for it, then the
  // version as a text.
  const Bytes expected = Cat({Le32(40), Text(tincta::serverVersion)});
  EXPECT_EQ(Written(*reply), expected);
  EXPECT_EQ(reply->Capacity(), expected.size());
  // As with a release, the request goes back only after the reply is allocated; the stub answers
  // by itself, without calling the implementation.
  EXPECT_EQ(Kinds(), (std::vector<Event::Kind>{Event::kAllocate, Event::kFree}));
  EXPECT_EQ(handler->events[1].stream, request.get());
  auto registered = std::dynamic_pointer_cast<tincta::ServerStub>(handler->GetStub(40));
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->GetInstance(), server);
  EXPECT_TRUE(hooks.Calls().empty());
  EXPECT_TRUE(records.Take().empty());
}

// ---- the shape of IColorMode ----

// The value type of a getter (its result) or of a setter (its one argument).
template <class I, class R>
std::type_index ValueType(R (I::*)()) {
  return typeid(R);
}
template <class I, class P>
std::type_index ValueType(void (I::*)(P)) {
  // Decay removes const and the reference, so a setter taking const std::string& matches a getter
  // returning std::string.
  return typeid(std::decay_t<P>);
}
// The fallback for other signatures, such as two arguments. The visitor below is instantiated for
// every method of every interface, so these must compile too; overload resolution prefers the two
// specific forms where they fit.
template <class M>
std::type_index ValueType(M) {
  return typeid(void);
}

TEST(ColorModeShape, EachSetterFollowsItsGetterTwentyIdsLaterWithItsType) {
  struct Entry {
    std::string name;
    std::type_index type;
  };
  std::map<int, Entry> colorMode;
  fakes::ForEachMethod([&](const fakes::MethodInfo& info, auto method) {
    // Emplace keeps the first entry of an id, so a duplicate would show as a size below 40.
    if (std::string(info.interfaceName) == "ColorMode") colorMode.emplace(info.id, Entry{info.name, ValueType(method)});
  });
  ASSERT_EQ(colorMode.size(), 40u);
  // Getters are 176 to 195 and setters 196 to 215: k = 0 pairs 176 with 196, k = 19 pairs 195 with
  // 215.
  for (int k = 0; k < 20; ++k) {
    const Entry& getter = colorMode.at(176 + k);
    const Entry& setter = colorMode.at(196 + k);
    SCOPED_TRACE(getter.name);
    // An ASSERT because the next check cuts off three characters, which throws on a shorter name.
    ASSERT_EQ(getter.name.rfind("get", 0), 0u);
    EXPECT_EQ(setter.name, "set" + getter.name.substr(3));
    // Without this, a pair that both fell to the fallback would compare equal as void.
    EXPECT_NE(getter.type, std::type_index(typeid(void)));
    EXPECT_EQ(setter.type, getter.type);
  }
}

}  // namespace
}  // namespace calls_test
