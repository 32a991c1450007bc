// The feature factory and the device's feature table (0x0000, 0x0001).
#include "DeviceFixture.h"

namespace devio_test {
namespace {

using devio::Feature;
using sim::Fault;

// Checks that the factory's registry holds each of the six listed IDs, and that every registered
// ID builds a feature reporting that ID and the index passed (5), not configured and at version 0,
// even with an empty device pointer.
TEST(FeatureFactory, EveryRegisteredFeatureCanBeCreatedById)
{
    const auto ids = Feature::FeatureFactory::instance().registered_ids();
    for (int id : {0x0000, 0x0001, 0x0003, 0x0005, 0x0020, 0x1D4B})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << std::hex << id;
    for (int id : ids) {
        auto made = Feature::FeatureFactory::instance().create(id, 5, std::weak_ptr<devio::IDevice>());
        ASSERT_TRUE(made) << std::hex << id;
        EXPECT_EQ(made->id(), id);
        EXPECT_EQ(made->feature_index(), 5u);
        EXPECT_FALSE(made->configured());
        EXPECT_EQ(made->version(), 0u);
    }
}

// Creates a feature with ID 0x7771, so the test can tell from id() which creator the factory kept
// for 0x7770.
std::shared_ptr<Feature> makeFirst(Byte index, std::weak_ptr<devio::IDevice> d)
{
    return std::make_shared<Feature>(0x7771, index, std::move(d));
}
// Creates a feature with ID 0x7772; seeing this ID after registering 0x7770 twice would mean the
// second registration replaced the first.
std::shared_ptr<Feature> makeSecond(Byte index, std::weak_ptr<devio::IDevice> d)
{
    return std::make_shared<Feature>(0x7772, index, std::move(d));
}

// A second registration of 0x7770 returns false and leaves makeFirst in place. The factory gives
// null for an ID no one registered, but create_feature still falls back to a plain Feature
// carrying the requested ID and index.
TEST(FeatureFactory, FirstRegistrationStaysAndUnknownIdsGetAPlainFeature)
{
    auto& factory = Feature::FeatureFactory::instance();
    EXPECT_TRUE(factory.register_feature(0x7770, &makeFirst));
    EXPECT_FALSE(factory.register_feature(0x7770, &makeSecond));
    EXPECT_EQ(factory.create(0x7770, 1, {})->id(), 0x7771);
    EXPECT_FALSE(factory.create(0x7F7F, 1, {}));

    auto plain = Feature::create_feature(0x7F7F, 9, {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->id(), 0x7F7F);
    EXPECT_EQ(plain->feature_index(), 9u);
    // Binding to a reference makes typeid give the object's dynamic type, so the check proves that
    // no subclass was chosen for the unknown ID.
    const Feature& plainFeature = *plain;
    EXPECT_EQ(typeid(plainFeature), typeid(Feature));

    // A feature whose device is gone.
    Bytes rsp;
    // The feature was made with an empty weak device pointer, so a command fails with
    // ErrDeviceRemoved, and set_configured fails without marking it configured.
    EXPECT_FALSE(plain->sendFeatureCommand(0, {}, rsp, devio::NoCache));
    EXPECT_EQ(devio::errcode, devio::ErrDeviceRemoved);
    EXPECT_FALSE(plain->set_configured());
    EXPECT_FALSE(plain->configured());
}

// An interface the library has no class for, with the echo feature's ID.
class IEchoLike {
public:
    // feature<T>() looks up this ID. The echo feature is on the device, but its object does not
    // implement IEchoLike.
    static constexpr int FeatureId = EchoFeature::Id;
    virtual ~IEchoLike() {}
};

// The first lookup goes through the root and gives the 0x0020 object at the model's index. A
// repeated lookup sends nothing, and an absent ID costs exactly one root function 0 request and
// sets NotPresent.
TEST_F(DeviceTest, FindsFeaturesThroughTheRoot)
{
    build();
    auto cookie = device->feature_by_id(0x0020);
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->feature_index(), model->indexOf(0x0020));
    EXPECT_TRUE(std::dynamic_pointer_cast<devio::IFeature0020ConfigChange>(cookie));

    model->clearRequests();
    EXPECT_EQ(device->feature_by_id(0x0020), cookie);
    EXPECT_EQ(model->requestCount(), 0u) << "a known feature needs no request";

    EXPECT_FALSE(device->feature_by_id(0x4321));
    EXPECT_EQ(devio::errcode, devio::NotPresent);
    EXPECT_EQ(model->requestCount(0x0000, 0), 1u);

    // The ID is found, but the cast to IEchoLike fails, which gives ErrGeneric and the cast
    // message.
    EXPECT_FALSE(device->feature<IEchoLike>());
    EXPECT_EQ(devio::errcode, devio::ErrGeneric);
    ASSERT_NE(devio::errcode_str, nullptr);
    EXPECT_STREQ(devio::errcode_str, "cannot cast feature to proper type");
}

// features() walks the feature set and returns every entry in index order. Flagged's flag byte
// 0xE0 sets its three high bits, which read back as obsolete, software-hidden and
// engineering-hidden, and its version 3 is reported. With the whole table loaded, an unknown ID
// fails without a request.
TEST_F(DeviceTest, LoadsTheWholeTableThroughTheFeatureSet)
{
    core = std::make_shared<sim::CoreDevice>();
    core->addFeature(std::make_shared<EchoFeature>());
    struct Flagged : sim::FeatureHandler {
        Flagged() : FeatureHandler(0x2222, 3, 0xE0) {}
        sim::Answer call(sim::HidppDevice&, const sim::Request&) override { return sim::Answer::reply({}); }
    };
    core->addFeature(std::make_shared<Flagged>());
    buildOver(core);

    const auto all = device->features();
    std::vector<int> ids;
    for (const auto& f : all)
        ids.push_back(f->id());
    EXPECT_EQ(ids, (std::vector<int>{0x0000, 0x0001, 0x0003, 0x0020, EchoFeature::Id, 0x2222}));
    const auto& flagged = all.back();
    EXPECT_TRUE(flagged->obsolete());
    EXPECT_TRUE(flagged->sw_hidden());
    EXPECT_TRUE(flagged->eng_hidden());
    EXPECT_EQ(flagged->version(), 3u);

    model->clearRequests();
    EXPECT_FALSE(device->feature_by_id(0x4321));
    EXPECT_EQ(devio::errcode, devio::NotPresent);
    EXPECT_EQ(model->requestCount(), 0u) << "the whole table is known";
}

TEST_F(DeviceTest, FeatureSetReplyOfThreeBytesGivesVersionZero)
{
    build();
    auto set = device->feature<devio::IFeature0001FeatureSet>();
    ASSERT_TRUE(set);
    // A 7-byte reply is the 4-byte header plus ID (2) and flags (1) with no version byte.
    // GetFeatureID still succeeds and reports version 0 instead of leaving the 99.
    model->addFault(Fault::truncate(7).on(0x0001, 1));
    unsigned id = 0, version = 99;
    bool eng = false, sw = false, obs = false;
    ASSERT_TRUE(set->GetFeatureID(2, &id, &eng, &sw, &obs, &version));
    EXPECT_EQ(id, 0x0003u);
    EXPECT_EQ(version, 0u);
    ASSERT_TRUE(set->GetFeatureID(3, nullptr, nullptr, nullptr, nullptr, nullptr)) << "null out pointers";
}

TEST_F(DeviceTest, DeviceWithOnlyRootAndFeatureSetLoadsTwoFeatures)
{
    // A bare model answers only the root and the feature set, so exactly two features load, and
    // the feature set is at index 1.
    buildOver(std::make_shared<sim::HidppDevice>());
    const auto all = device->features();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]->id(), 0x0001);
}

// Once a lookup finds the device speaks only HID++ 1.0, NotHpp20 is kept and later lookups send
// nothing. retry_load_feature_root lets a lookup succeed once the model answers 2.0 again.
TEST_F(DeviceTest, NotHidpp20IsRememberedUntilARetry)
{
    build();
    model->setHidpp10Only(true);
    EXPECT_FALSE(device->feature_by_id(0x0003));
    EXPECT_EQ(devio::errcode, devio::NotHpp20);
    const auto sent = model->requestCount();
    EXPECT_FALSE(device->feature_by_id(0x0003));
    EXPECT_EQ(devio::errcode, devio::NotHpp20);
    EXPECT_EQ(model->requestCount(), sent) << "nothing is sent again";

    model->setHidpp10Only(false);
    EXPECT_TRUE(device->retry_load_feature_root());
    EXPECT_TRUE(device->feature_by_id(0x0003));
}

// GetProtocolVersion sends ping byte 0x5C and returns protocol 4, target 2 and the byte echoed
// back. TargetSw answers from that kept reply. GetFeature on an absent ID succeeds with index 0.
TEST_F(DeviceTest, RootFunctions)
{
    build();
    auto root = device->feature<devio::IFeature0000Root>();
    ASSERT_TRUE(root);
    Byte protocol = 0, target = 0, echoed = 0;
    ASSERT_TRUE(root->GetProtocolVersion(0x5C, &protocol, &target, &echoed));
    EXPECT_EQ(protocol, 4);
    EXPECT_EQ(target, 2);
    EXPECT_EQ(echoed, 0x5C);
    model->clearRequests();
    ASSERT_TRUE(root->TargetSw(&protocol, &target));
    EXPECT_EQ(model->requestCount(), 0u) << "kept from the first call";
    ASSERT_TRUE(root->Ping(0x99));
    // Short frame 0x10 to device 0xFF, root index 0, function 1 shifted into the high nibble with
    // the software ID below, then params 0, 0, 0x99.
    EXPECT_EQ(model->requests().back(),
              (Bytes{0x10, 0xFF, 0x00, static_cast<Byte>(0x10 | device->swid()), 0, 0, 0x99}));
    unsigned index = 1;
    ASSERT_TRUE(root->GetFeature(0x4321, &index, nullptr, nullptr, nullptr, nullptr, devio::NoCache));
    EXPECT_EQ(index, 0u);
}

// A lookup on the device's input thread that has to load the root again
// (here after forget(), which also empties the reply cache) waits for nothing
// it cannot have: the root's first request asks nothing of a device that is
// away (not connected, 5), and is refused (26) without being sent when the
// device is there, as its reply could only come on that thread.
TEST_F(DeviceTest, RootLoadOnTheInputThreadRefusesOnlyWhatWouldWaitForAReply)
{
    // Each pass builds a fresh fixture. The TearDown/SetUp pair at the end of the loop body resets
    // it for the next pass.
    for (const bool away : {true, false}) {
        SCOPED_TRACE(away ? "away" : "there");
        build();
        log->attach(device);
        ASSERT_TRUE(device->feature_by_id(EchoFeature::Id));
        // Drops the loaded table (and reply cache), so the next lookup has to load the root again.
        device->forget();
        AtLinkEvent link;
        ASSERT_TRUE(link.subscribe(hw, devio::DeliveryImmediate));
        bool found = true, onInputThread = false;
        devio::ErrorCode error = 0;
        std::size_t sent = 0;
        // When the device is there, the link is dropped first so that the armed step runs as the
        // link comes back up. When it is away, the step runs as the link goes down.
        if (!away) {
            ASSERT_TRUE(dropLink());
        }
        model->clearRequests();
        // The step writes only locals, and they are read only after link.done() holds.
        link.arm(!away, [&] {
            onInputThread = device->on_input_thread();
            found = device->feature_by_id(EchoFeature::Id) != nullptr;
            error = devio::errcode;
            sent = model->requestCount();
        });
        hw->setConnected(!away);
        ASSERT_TRUE(runUntil([&] { return link.done(); }));
        link.unsubscribe(hw);
        EXPECT_TRUE(onInputThread);
        EXPECT_FALSE(found);
        EXPECT_EQ(error, away ? devio::NotConnected : devio::ErrWriteOnReaderThread);
        EXPECT_EQ(sent, 0u);
        // Off the input thread, once the device is there, the root loads again.
        if (away) {
            hw->setConnected(true);
            ASSERT_TRUE(runConnect());
        }
        EXPECT_TRUE(device->feature_by_id(EchoFeature::Id)) << "error " << devio::errcode;
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace devio_test
