// Interface references on the wire: the side each process takes for each interface, the ids
// written and the objects read back, unresolved references, and the types that hold references.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace refs_test {
namespace {

using namespace ::velt::iface::tincta;
using Ints = std::vector<int>;

// Encodes into a stream of exactly SizeOf(value) bytes and returns them as hex text, so each use
// also checks that SizeOf agrees with Encode. The checks are EXPECT because ASSERT cannot be used
// in a function that returns a value.
template <class M, class T>
std::string Encoded(const T& value, const std::shared_ptr<FakeHandler>& handler,
                    const std::shared_ptr<InterfaceBrokers>& brokers) {
  const int size = M::SizeOf(value);
  auto stream = std::make_shared<sendra::ByteStream>(static_cast<unsigned int>(size));
  M::Encode(stream, value, handler, brokers);
  EXPECT_FALSE(stream->Failed());
  EXPECT_EQ(stream->Size(), static_cast<unsigned int>(size));
  return Hex(*stream);
}

std::string FailureOf(const char* name) { return std::string("Failed to decode ") + name; }

// The implementing side registers its objects as stubs and reads them back from their stubs; the
// calling side sends and reads proxies. Which side a process is on depends only on IsServer().
template <class T>
void CheckSides(const InterfaceCase& c) {
  using I = typename T::I;
  using M = typename T::Marshaller;
  // Each pass has its own connection and brokers, so stub ids start again at 1 and the recorded
  // requests belong to one side only.
  for (const bool isServer : {true, false}) {
    SCOPED_TRACE(isServer ? "in the service" : "in the client");
    Reports reports;
    FakeConnection connection(isServer);
    auto brokers = MakeInterfaceBrokers();
    // A plain implementation, neither proxy nor stub: what it is written as depends on the side
    // that encodes it.
    std::shared_ptr<I> local = std::make_shared<typename T::Null>();
    EXPECT_EQ(M::SizeOf(local), 4);
    // An empty reference takes the same four bytes, so the size can be found without looking at
    // the object.
    EXPECT_EQ(M::SizeOf(nullptr), 4);
    EXPECT_EQ(Encoded<M>(std::shared_ptr<I>(), connection.handler, brokers), "00 00 00 00");

    // Equal flags mean that this process implements the interface: the service for its own
    // objects, or the client for a callback interface, where both flags are false. Unequal flags
    // mean that it calls through proxies.
    if (isServer == c.implementedByService) {
      // The same object twice: one stub, one id.
      EXPECT_EQ(Encoded<M>(local, connection.handler, brokers), "01 00 00 00");
      EXPECT_EQ(Encoded<M>(local, connection.handler, brokers), "01 00 00 00");
      using Request = std::pair<void*, std::string>;
      // Both encodings ask the connection for a stub, passing the object's address and the
      // interface name. Reusing the stub is left to the connection.
      EXPECT_EQ(connection->stubRequests, (std::vector<Request>{{local.get(), c.name}, {local.get(), c.name}}));
      auto stub = std::dynamic_pointer_cast<typename T::Stub>(connection->stubs[1]);
      ASSERT_TRUE(stub);
      // The stub counts one reference for each time its id was written. The peer gives them back
      // later through the count in its release request.
      EXPECT_EQ(tincta::detail::Access::ReferenceCount(*stub), 2);
      EXPECT_EQ(stub->GetInstance(), local);

      EXPECT_EQ(M::Decode(IdStream(1), connection.handler, brokers), local);
      // No stub has id 99, so the result is empty and the first of this side's two reports is
      // made.
      EXPECT_EQ(M::Decode(IdStream(99), connection.handler, brokers), nullptr);
      // Decoding on the implementing side looks among the stubs and must never ask for a proxy,
      // which the next check confirms.
      EXPECT_EQ(connection->stubLookups, (Ints{1, 99}));
      EXPECT_TRUE(connection->proxyRequests.empty());
    } else {
      auto proxy = std::dynamic_pointer_cast<I>(((*brokers->broker).*T::kMakeProxy)(6, connection.handler, brokers));
      // A proxy is written as the id it was made with, and no stub is registered for it.
      EXPECT_EQ(Encoded<M>(proxy, connection.handler, brokers), "06 00 00 00");
      // A local object has no id the peer knows: it goes as 0, like an empty reference.
      EXPECT_EQ(Encoded<M>(local, connection.handler, brokers), "00 00 00 00");
      EXPECT_TRUE(connection->stubRequests.empty());

      std::shared_ptr<I> first = M::Decode(IdStream(8), connection.handler, brokers);
      EXPECT_TRUE(std::dynamic_pointer_cast<typename T::Proxy>(first));
      EXPECT_EQ(ProxyIdOf(first), 8);
      EXPECT_EQ(M::Decode(IdStream(8), connection.handler, brokers), first) << "one proxy per id while it lives";
      // Both decodings go to the connection, which returns the live proxy the second time. Holding
      // first is what keeps that proxy alive between them.
      EXPECT_EQ(connection->proxyRequests, (Ints{8, 8}));
      EXPECT_TRUE(connection->stubLookups.empty());
    }
    // Id 0, what an empty reference travels as, names no object on either side.
    const std::size_t lookups = connection->stubLookups.size() + connection->proxyRequests.size();
    EXPECT_EQ(M::Decode(IdStream(0), connection.handler, brokers), nullptr);
    // Id 0 is turned away before any lookup, so the total must not move.
    EXPECT_EQ(connection->stubLookups.size() + connection->proxyRequests.size(), lookups);

    const auto records = reports.records();
    // The implementing side failed for ids 99 and 0, the calling side only for 0. Writing an empty
    // or a local reference as 0 makes no report.
    ASSERT_EQ(records.size(), isServer == c.implementedByService ? 2u : 1u);
    for (const auto& record : records) {
      EXPECT_EQ(record.message, FailureOf(c.name));
      EXPECT_EQ(record.function, std::string("velt::iface::tincta::") + c.name + "Marshaller::Decode");
    }
  }
}

// The parameter holds the CheckSides instantiation for one interface, so each interface appears as
// a test of its own.
class EveryReference : public ::testing::TestWithParam<InterfaceCase> {};
TEST_P(EveryReference, TakesItsSideFromIsServerAndTheImplementingSide) { GetParam().check(GetParam()); }

// byService matters here: CheckSides compares it with IsServer() to choose the branch. The
// releaseId only fills the case's field, as this check does not read it.
#define REFS_SIDE_CASE(N, byService, releaseId) InterfaceCase{#N, byService, releaseId, &CheckSides<N##Traits>},
INSTANTIATE_TEST_SUITE_P(Refs, EveryReference,
                         ::testing::ValuesIn(std::vector<InterfaceCase>{REFS_INTERFACES(REFS_SIDE_CASE)}),
                         InterfaceCaseName);
#undef REFS_SIDE_CASE

// In the client: spot colours are the service's objects, reached through proxies.
class ClientReferences : public ::testing::Test {
 protected:
  // A proxy the connection already keeps under the id.
  template <class I>
  std::shared_ptr<I> Kept(std::shared_ptr<sendra::IProxy> proxy) {
    // Entering the proxy under its own id makes a later Decode of that id return this same object,
    // which lets the tests compare pointers.
    connection->proxies[proxy->GetObjectId()] = proxy;
    return std::dynamic_pointer_cast<I>(proxy);
  }
  std::shared_ptr<ISpotcolor> Spotcolor(int id) {
    return Kept<ISpotcolor>(brokers->broker->makeSpotcolorProxy(id, connection.handler, brokers));
  }

  // Declared first, so it is constructed before the connection and destroyed after it, and is
  // there for the whole life of the other members.
  Reports reports;
  // False makes this process the client, the calling side for spot colours.
  FakeConnection connection{false};
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
};

TEST_F(ClientReferences, ColorMappingExample) {
  const auto source = Spotcolor(7);
  const auto target = Spotcolor(9);
  const ColorMapping mapping(3, COLORMAPPINGSOURCETYPE_SPOTCOLOR, std::nullopt, std::nullopt, source, std::nullopt,
                             target);
  // 4 for the id, 4 for the source type, 3 flags for RGB, CMYK and spot colour, 4 for the source
  // reference, 1 flag for the absent tolerance and 4 for the target make 20.
  EXPECT_EQ(ColorMappingMarshaller::SizeOf(mapping), 20);
  const std::string bytes = "03 00 00 00 02 00 00 00 00 00 01 07 00 00 00 00 09 00 00 00";
  EXPECT_EQ(Encoded<ColorMappingMarshaller>(mapping, connection.handler, brokers), bytes);

  // Encoded() returns only text, so the mapping is encoded again into a stream that can be read
  // back.
  auto stream = std::make_shared<sendra::ByteStream>(20);
  ColorMappingMarshaller::Encode(stream, mapping, connection.handler, brokers);
  const ColorMapping back = ColorMappingMarshaller::Decode(stream, connection.handler, brokers);
  EXPECT_EQ(stream->Remaining(), 0u);
  EXPECT_EQ(back.getSourceSpotcolor(), source);
  EXPECT_EQ(back.getTargetSpotcolor(), target);
  EXPECT_EQ(back, mapping);
  EXPECT_TRUE(reports.records().empty());
}

TEST_F(ClientReferences, SourceFieldsAreWrittenWhateverTheSourceType) {
  // The type says RGB while only a CMYK value is set. The fields travel by presence, so the CMYK
  // value must survive the round trip.
  ColorMapping mapping(1, COLORMAPPINGSOURCETYPE_RGB, std::nullopt, CMYKType(1, 2, 3, 4), std::nullopt, 5, Spotcolor(2));
  auto stream = std::make_shared<sendra::ByteStream>(ColorMappingMarshaller::SizeOf(mapping));
  ColorMappingMarshaller::Encode(stream, mapping, connection.handler, brokers);
  EXPECT_EQ(ColorMappingMarshaller::Decode(stream, connection.handler, brokers), mapping);

  mapping.setSourceRgb(RGBType(1, 2, 3));
  mapping.setSourceSpotcolor(Spotcolor(3));
  // With all the optional fields present: 8 for id and type, 4 flags, 12 for RGB, 16 for CMYK, and
  // 4 each for the source reference, the tolerance and the target make 52.
  EXPECT_EQ(ColorMappingMarshaller::SizeOf(mapping), 52);
}

// A default mapping holds no target: it goes as id 0, and nothing reaches through the empty
// pointer.
TEST_F(ClientReferences, EmptyReferencesInsideValuesAreWrittenAsZero) {
  // Sixteen bytes: id, type, four cleared flags and the target's id 0. The target has no flag, so
  // its four bytes are there even when it is empty.
  EXPECT_EQ(Encoded<ColorMappingMarshaller>(ColorMapping(), connection.handler, brokers),
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  ColorMapping emptySource;
  // Setting a null pointer still makes the field present. Its flag becomes 01 and an id of 0
  // follows, which is four bytes more than the default mapping.
  emptySource.setSourceSpotcolor(nullptr);
  EXPECT_EQ(Encoded<ColorMappingMarshaller>(emptySource, connection.handler, brokers),
            "00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00");
  // The count of 3 includes the empty element, which keeps its place as id 0 between 4 and 5.
  EXPECT_EQ(Encoded<SpotcolorListMarshaller>(SpotcolorList{Spotcolor(4), nullptr, Spotcolor(5)}, connection.handler,
                                             brokers),
            "03 00 00 00 04 00 00 00 00 00 00 00 05 00 00 00");
  EXPECT_TRUE(connection->stubRequests.empty());
}

TEST_F(ClientReferences, UnresolvedSourceSpotcolorStaysPresentAndEmpty) {
  // Id 7 is kept for a profile: not a spot colour.
  const auto profile = Kept<IProfile>(brokers->broker->makeProfileProxy(7, connection.handler, brokers));
  const auto target = Spotcolor(9);
  Bytes bytes;
  // Laid out by hand as id 3, the spot colour type, flags 0, 0 and 1, source id 7, a set tolerance
  // flag with 5, and target id 9.
  Append32(bytes, 3);
  Append32(bytes, COLORMAPPINGSOURCETYPE_SPOTCOLOR);
  bytes.insert(bytes.end(), {0x00, 0x00, 0x01});
  Append32(bytes, 7);
  bytes.push_back(0x01);
  Append32(bytes, 5);
  Append32(bytes, 9);
  auto stream = StreamOf(bytes);
  const ColorMapping mapping = ColorMappingMarshaller::Decode(stream, connection.handler, brokers);
  EXPECT_EQ(reports.messages(), std::vector<std::string>{"Failed to decode Spotcolor"});
  EXPECT_EQ(reports.records()[0].function, "velt::iface::tincta::SpotcolorMarshaller::Decode");
  // An unresolved reference is not the same as an absent one: the flag was set, so the field stays
  // present and holds a null pointer.
  EXPECT_TRUE(mapping.hasSourceSpotcolor());
  EXPECT_EQ(mapping.getSourceSpotcolor(), nullptr);
  // The fields after the bad reference prove that its four id bytes were consumed. Otherwise the
  // tolerance and the target would be read from the wrong place.
  ASSERT_TRUE(mapping.hasSourceTolerance());
  EXPECT_EQ(mapping.getSourceTolerance(), 5);
  EXPECT_EQ(mapping.getTargetSpotcolor(), target);
  EXPECT_EQ(stream->Remaining(), 0u);
  EXPECT_FALSE(stream->Failed());
}

TEST_F(ClientReferences, GroupWithoutMappingsEndsWithCountZero) {
  const ColorMappingGroup group(4, "g", "", ColorMappingList());
  const std::string bytes = Encoded<ColorMappingGroupMarshaller>(group, connection.handler, brokers);
  // Id 4, then "g" as length 1 and byte 67, then the empty string as length 0, then the list's
  // count 0: 17 bytes in all.
  EXPECT_EQ(bytes, "04 00 00 00 01 00 00 00 67 00 00 00 00 00 00 00 00");
}

// Without a broker no proxy or stub can be made: every reference stays unresolved.
TEST_F(ClientReferences, MissingBrokersLeaveReferencesUnresolved) {
  // Covers both ways of having no broker: no InterfaceBrokers object at all, and one that was only
  // default constructed.
  for (const auto& none : {std::shared_ptr<InterfaceBrokers>(), std::make_shared<InterfaceBrokers>()}) {
    EXPECT_EQ(SpotcolorMarshaller::Decode(IdStream(11), connection.handler, none), nullptr);
  }
  EXPECT_EQ(reports.messages(), (std::vector<std::string>{"Failed to decode Spotcolor", "Failed to decode Spotcolor"}));

  FakeConnection service(true);
  EXPECT_EQ(SpotcolorMarshaller::Decode(IdStream(1), service.handler, nullptr), nullptr);
  // Without brokers the implementing side gives up before it looks for a stub, even though finding
  // one would need only the connection.
  EXPECT_TRUE(service->stubLookups.empty());
  auto local = std::make_shared<nulls::NullSpotcolor>();
  EXPECT_EQ(Encoded<SpotcolorMarshaller>(std::shared_ptr<ISpotcolor>(local), service.handler,
                                         std::make_shared<InterfaceBrokers>()),
            "00 00 00 00");
  // Two reports from the client's decodings and one from the service's. The failed encoding writes
  // 0 and adds none.
  EXPECT_EQ(reports.records().size(), 3u);
}

// In the service: profiles are its own objects.
TEST(ServiceReferences, ProfileListKeepsAnUnresolvedElementInPlace) {
  Reports reports;
  FakeConnection service(true);
  auto brokers = MakeInterfaceBrokers();
  std::shared_ptr<IProfile> first = std::make_shared<nulls::NullProfile>();
  std::shared_ptr<IProfile> last = std::make_shared<nulls::NullProfile>();
  // This step also prepares the decoding below: it registers first as stub 1 and last as stub 2,
  // the ids that the hand-made list refers to.
  EXPECT_EQ(Encoded<ProfileListMarshaller>(ProfileList{first, last}, service.handler, brokers),
            "02 00 00 00 01 00 00 00 02 00 00 00");
  Bytes bytes;
  // The leading 3 is the count. Of the ids that follow, only 99 has no stub.
  for (const int part : {3, 1, 99, 2}) Append32(bytes, part);
  auto stream = StreamOf(bytes);
  const ProfileList profiles = ProfileListMarshaller::Decode(stream, service.handler, brokers);
  // The unresolved element becomes a null entry and is not dropped, so last keeps index 2.
  EXPECT_EQ(profiles, (ProfileList{first, nullptr, last}));
  EXPECT_EQ(reports.messages(), std::vector<std::string>{"Failed to decode Profile"});
  EXPECT_EQ(stream->Remaining(), 0u);

  // A spot colour's stub is no profile.
  service->stubs[5] = brokers->broker->makeSpotcolorStub(nullptr, 5, service.handler, brokers, nullptr);
  EXPECT_EQ(ProfileMarshaller::Decode(IdStream(5), service.handler, brokers), nullptr);
  // One report for id 99 in the list and one for id 5, whose stub has the wrong type.
  EXPECT_EQ(reports.records().size(), 2u);
}

}  // namespace
}  // namespace refs_test
