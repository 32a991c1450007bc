// Host platform: dual platform (0x4530) and multi platform (0x4531).
#include "ConfigFixture.h"
#include "Feature4530DualPlatform.h"
#include "Feature4531MultiPlatform.h"

namespace config_test {
namespace {

using devio::IFeature4530DualPlatform;
using devio::IFeature4531MultiPlatform;
using sim::Fault;

struct DualPlatform : Recording<IFeature4530DualPlatform::Report> {
    // Each callback is recorded as its name plus arguments, e.g. "onPlatformChangeEvent(1)", so
    // runEvents can compare text.
    void onPlatformChangeEvent(short platform) override { add("onPlatformChangeEvent", platform); }
};

struct MultiPlatform : Recording<IFeature4531MultiPlatform::Report> {
    // The three shorts are recorded together, e.g. "onPlatformChangeEvent(1,2,3)".
    void onPlatformChangeEvent(short a, short b, short c) override { add("onPlatformChangeEvent", a, b, c); }
};

TEST_F(ConfigFeatureTest, DualPlatform4530)
{
    auto f = open<IFeature4530DualPlatform>();
    ASSERT_TRUE(f);
    // Function 0 always answers 0x02, and function 1 writes into the simulator register
    // "platform".
    table->reply(0, {0x02});
    table->write(1, "platform");
    short platform = 0;
    std::string trace;
    runTable({
        {"GetPlatform",
         [&] { return traceCall(trace, [&] { return f->GetPlatform(&platform); }); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(platform, 2);
             // The trace shows the value that was read, in this exact format.
             EXPECT_NE(trace.find("(*platform = 2, )"), std::string::npos) << trace;
         }},
        {"GetPlatform(null) still asks", [&] { return f->GetPlatform(nullptr); }, {{0, {}}}},
        {"SetPlatform(0x102): the low byte",
         [&] { return traceCall(trace, [&] { return f->SetPlatform(0x102); }); },
         {{1, {0x02}}},
         true,
         -1,
         [&] { EXPECT_NE(trace.find("(*platform = 2)"), std::string::npos) << trace; }},
        {"SetPlatform refused",
         [&] {
             // The queued error answers only the next request. The call's error code is
             // ErrHpp20Base plus the HID++ 2.0 error number.
             table->queueError(sim::Hpp20Error::InvalidArgument);
             return f->SetPlatform(1);
         },
         {{1, {0x01}}},
         false,
         devio::ErrHpp20Base + sim::Hpp20Error::InvalidArgument},
    });

    DualPlatform rec;
    // With immediate delivery, each event reaches the recorder while runEvents is still injecting
    // it.
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // A report with 5 in front and an extra byte still gives a callback carrying just its first
    // byte. An empty payload produces no callback.
    runEvents(rec, {
                       {0, {0x01}, {"onPlatformChangeEvent(1)"}},
                       {5, {0x02, 0x09}, {"onPlatformChangeEvent(2)"}},
                       {0, {}, {}},
                   });
    // The same notification must also arrive when it is delivered through the run loop instead of
    // immediately.
    expectThroughRunLoop<DualPlatform>(f, [&] { table->notify(0, {0x01}); }, {"onPlatformChangeEvent(1)"});
}

TEST_F(ConfigFeatureTest, MultiPlatform4531)
{
    auto f = open<IFeature4531MultiPlatform>();
    ASSERT_TRUE(f);
    // The first two bytes form the mask. Read as a signed 16-bit value, 0x8001 becomes -32767. The
    // next five bytes give the counts and the current host and platform.
    table->reply(0, {0x80, 0x01, 0x03, 0x02, 0x03, 0x01, 0x02});
    table->reply(2, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    // Function 3 writes its parameters into the simulator register "host".
    table->write(3, "host");
    Bytes sixteen, sixty;
    for (int i = 0; i < 60; ++i)
        (i < 16 ? sixteen : sixty).push_back(Byte(0xA0 + i));
    sixty.insert(sixty.begin(), sixteen.begin(), sixteen.end());
    int mask = 0;
    short platforms = 0, descriptors = 0, hosts = 0, host = 0, hostPlatform = 0;
    short out[6] = {};
    // The value {9} is a sentinel: any change to it shows that a failed read wrote to its output.
    Bytes descriptor = {9};
    std::string trace;
    runTable({
        {"GetFeatureInfos",
         [&] {
             return traceCall(trace, [&] {
                 return f->GetFeatureInfos(&mask, &platforms, &descriptors, &hosts, &host, &hostPlatform);
             });
         },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(mask, -32767);
             EXPECT_EQ(std::vector<short>({platforms, descriptors, hosts, host, hostPlatform}),
                       (std::vector<short>{3, 2, 3, 1, 2}));
             // The trace line keeps its exact spacing, including the double space before the
             // closing parenthesis.
             EXPECT_NE(trace.find("(*capabilityMask = -32767, numPlatforms = 3 numPlatformDescr=2 numHosts=3 "
                                  "currentHost=1 currentHostPlatform=2  )"),
                       std::string::npos)
                 << trace;
         }},
        {"GetFeatureInfos into null outputs",
         [&] { return f->GetFeatureInfos(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         {{0, {}}}},
        {"GetFeatureInfos on 6 bytes",
         [&] {
             // The truncation keeps 6 reply bytes, one fewer than the 7 fields need. The call
             // fails without writing to mask, which was preset to 1 so a write would show.
             model->addFault(Fault::truncate(4 + 6).on(0x4531, 0));
             mask = 1;
             return f->GetFeatureInfos(&mask, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         {{0, {}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(mask, 1); }},
        {"GetPlatformDescriptor(0x105) in a short report",
         [&] {
             table->queueReply({0x01, 0x02, 0x03});
             model->addFault(Fault::truncate(7).on(0x4531, 1));
             // Index 0x105 goes out as 0x05. A descriptor coming back in a short report is
             // refused, and the output is left as it was.
             return f->GetPlatformDescriptor(0x105, &descriptor);
         },
         {{1, {0x05}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(descriptor, Bytes{9}); }},
        {"GetPlatformDescriptor in a long report",
         [&] {
             table->queueReply(sixteen);
             // Only the 16 bytes of the reply become the descriptor. No report padding is added.
             return f->GetPlatformDescriptor(1, &descriptor);
         },
         {{1, {0x01}}},
         true,
         -1,
         [&] { EXPECT_EQ(descriptor, sixteen); }},
        {"GetPlatformDescriptor in a very long report: every byte",
         [&] {
             table->queueReply(sixty);
             // All 60 bytes arrive, so a very long report is read in full.
             return f->GetPlatformDescriptor(2, &descriptor);
         },
         {{1, {0x02}}},
         true,
         -1,
         [&] { EXPECT_EQ(descriptor, sixty); }},
        {"GetHostPlatform(0x101)",
         [&] { return f->GetHostPlatform(0x101, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]); },
         {{2, {0x01}}},
         true,
         -1,
         [&] {
             // The host index 0x101 is sent as its low byte. Each of the six reply bytes fills one
             // output, in order.
             EXPECT_EQ(std::vector<short>(out, out + 6), (std::vector<short>{1, 2, 3, 4, 5, 6}));
         }},
        {"GetHostPlatform on 5 bytes",
         [&] {
             model->addFault(Fault::truncate(4 + 5).on(0x4531, 2));
             out[0] = 9;
             // Five bytes are one short of the six outputs, so even the first output is left
             // untouched.
             return f->GetHostPlatform(1, &out[0], nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         {{2, {0x01}}},
         false,
         devio::CommandResponseTooShort,
         [&] { EXPECT_EQ(out[0], 9); }},
        {"setHostPlatform(0x101, 0x203): low bytes",
         [&] { return f->setHostPlatform(0x101, 0x203); },
         {{3, {0x01, 0x03}}}},
    });

    MultiPlatform rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Extra bytes after the third are ignored. A two-byte payload produces no callback.
    runEvents(rec, {
                       {0, {0x01, 0x02, 0x03}, {"onPlatformChangeEvent(1,2,3)"}},
                       {3, {0x04, 0x05, 0x06, 0x07}, {"onPlatformChangeEvent(4,5,6)"}},
                       {0, {0x01, 0x02}, {}},
                   });
    expectThroughRunLoop<MultiPlatform>(f,
                                        [&] {
                                            table->notify(0, {0x01, 0x02, 0x03});
                                        },
                                        {"onPlatformChangeEvent(1,2,3)"});
}

}  // namespace
}  // namespace config_test
