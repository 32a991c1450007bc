// Report rate (0x8060), latency monitoring (0x8111) and gaming attachments
// (0x8120).
#include "ConfigFixture.h"
#include "Feature8060ReportRate.h"
#include "Feature8111LatencyMonitoring.h"
#include "Feature8120GamingAttachments.h"

namespace config_test {
namespace {

using devio::IFeature8060ReportRate;
using devio::IFeature8111LatencyMonitoring;
using devio::IFeature8120GamingAttachments;
using Attachment = IFeature8120GamingAttachments::AttachmentId;

// Converts attachment IDs to ints so expectations can be written as plain number lists.
std::vector<int> numbers(const std::vector<Attachment>& ids) { return std::vector<int>(ids.begin(), ids.end()); }

struct Latency : Recording<IFeature8111LatencyMonitoring::Report> {
    void onLatencyEvent(const IFeature8111LatencyMonitoring::LatencyEventInfo& info) override
    {
        // Copies all eight values in index order so the recorded string shows every one of them.
        std::vector<unsigned> values;
        for (std::size_t i = 0; i < 8; ++i)
            values.push_back(info[i]);
        add("onLatencyEvent", values);
    }
};
struct Attachments : Recording<IFeature8120GamingAttachments::Report> {
    void onAttachmentChanged(const std::vector<Attachment>& ids) override { add("onAttachmentChanged", numbers(ids)); }
};

TEST_F(ConfigFeatureTest, ReportRate8060)
{
    auto f = open<IFeature8060ReportRate>();
    ASSERT_TRUE(f);
    // Function 0 answers with a fixed list byte, function 2 writes the rate register and function
    // 1 reads it back. A set followed by a get therefore round-trips through the register, which
    // starts at 4.
    table->reply(0, {0x5A}).write(2, "rate").read(1, "rate");
    table->setRegister("rate", {0x04});
    // rate starts at 0x77 so the first successful get visibly overwrites it.
    unsigned char list = 0, rate = 0x77;
    std::string trace;
    // traced captures the log text of one call into trace, and expectTrace then requires a given
    // phrase to appear in it.
    const auto traced = [&](const std::function<bool()>& op) { return traceCall(trace, op); };
    const auto expectTrace = [&](const char* text) { EXPECT_NE(trace.find(text), std::string::npos) << trace; };
    runTable({
        {"GetReportRateList",
         [&] { return f->GetReportRateList(&list); },
         {{0, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(list, 0x5A); }},
        {"GetReportRateList(nullptr): nothing sent",
         [&] {
             // The error is set to 99 first, so the expected ErrInvalidArgument proves the null
             // check sets the error itself before returning, with no request sent.
             devio::setError(99);
             return f->GetReportRateList(nullptr);
         },
         {},
         false,
         devio::ErrInvalidArgument},
        {"GetReportRate 04",
         [&] { return traced([&] { return f->GetReportRate(&rate); }); },
         {{1, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(rate, 4);
             expectTrace("GetReportRate succeeded");
         }},
        {"GetReportRate(nullptr): nothing sent",
         [&] { return traced([&] { return f->GetReportRate(nullptr); }); },
         {},
         false,
         devio::ErrInvalidArgument,
         [&] { expectTrace("GetReportRate null ptr"); }},
        {"GetReportRate 00: rate untouched",
         [&] {
             // A reply of 0 is rejected, so the call fails and rate keeps the 4 from an earlier
             // entry. A reply of 9 in the next entry fails the same way.
             table->queueReply({0x00});
             return traced([&] { return f->GetReportRate(&rate); });
         },
         {{1, {}}},
         false,
         devio::ErrInvalidArgument,
         [&] {
             EXPECT_EQ(rate, 4);
             expectTrace("GetReportRate invalid report rate");
         }},
        {"GetReportRate 09: rate untouched",
         [&] {
             table->queueReply({0x09});
             return f->GetReportRate(&rate);
         },
         {{1, {}}},
         false,
         devio::ErrInvalidArgument,
         [&] { EXPECT_EQ(rate, 4); }},
        {"a refused GetReportRate",
         [&] {
             table->queueError(sim::Hpp20Error::HardwareError);
             return traced([&] { return f->GetReportRate(&rate); });
         },
         {{1, {}}},
         false,
         kHardwareError,
         [&] { expectTrace("GetReportRate failed"); }},
        {"SetReportRate(8), read back",
         [&] { return f->SetReportRate(8) && f->GetReportRate(&rate); },
         {{2, {0x08}}, {1, {}}},
         true,
         -1,
         [&] { EXPECT_EQ(rate, 8); }},
        {"SetReportRate(0): nothing sent",
         [&] { return traced([&] { return f->SetReportRate(0); }); },
         {},
         false,
         devio::ErrInvalidArgument,
         [&] { expectTrace("SetReportRate invalid report rate"); }},
        {"SetReportRate(9): nothing sent", [&] { return f->SetReportRate(9); }, {}, false, devio::ErrInvalidArgument},
        {"a refused SetReportRate",
         [&] {
             // Rate 1 passes the local check and is sent, and then the device refuses it. The
             // traced message shows the rate as 1ms.
             table->queueError(sim::Hpp20Error::HardwareError);
             return traced([&] { return f->SetReportRate(1); });
         },
         {{2, {0x01}}},
         false,
         kHardwareError,
         [&] { expectTrace("SetReportRate failed (1ms)"); }},
    });
}

TEST_F(ConfigFeatureTest, LatencyMonitoring8111)
{
    auto f = open<IFeature8111LatencyMonitoring>();
    ASSERT_TRUE(f);
    table->reply(0, {0x01, 0x02, 0x03}).write(1, "notifications");
    IFeature8111LatencyMonitoring::Capabilities caps;
    // Each entry gets a callable that copies its arguments. f is captured by reference and
    // outlives the table.
    const auto enable = [&](bool on, unsigned char setting, std::vector<unsigned> thresholds) {
        return [&f, on, setting, thresholds] { return f->EnableNotifications(on, setting, thresholds); };
    };
    // The error is set to 99 before the call, so an expected ErrInvalidArgument shows that the
    // rejection wrote it, with nothing sent.
    const auto refused = [](std::function<bool()> call) {
        return [call] {
            devio::setError(99);
            return call();
        };
    };
    // The request is the on flag, the setting byte and six threshold bytes. With notifications on,
    // exactly six strictly rising thresholds pass. With them off, fewer thresholds are zero-padded
    // and more than six keep only the first six, but they may not fall. Rising values 0x100 to
    // 0x600 pass the check and are sent as their low bytes, all zero.
    runTable({
        {"GetCapabilities",
         [&] { return f->GetCapabilities(caps); },
         {{0, {}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(caps.value1, 1);
             EXPECT_EQ(caps.value2, 2);
             EXPECT_EQ(caps.value3, 3);
         }},
        {"six rising thresholds",
         enable(true, 3, {10, 20, 30, 40, 50, 60}),
         {{1, {0x01, 0x03, 0x0A, 0x14, 0x1E, 0x28, 0x32, 0x3C}}}},
        {"off without thresholds: zeros", enable(false, 0, {}), {{1, {0x00, 0x00, 0, 0, 0, 0, 0, 0}}}},
        {"off with one", enable(false, 1, {9}), {{1, {0x00, 0x01, 0x09, 0, 0, 0, 0, 0}}}},
        {"thresholds cut to their low byte",
         enable(true, 0, {0x100, 0x200, 0x300, 0x400, 0x500, 0x600}),
         {{1, {0x01, 0x00, 0, 0, 0, 0, 0, 0}}}},
        {"off with eight: the first six",
         enable(false, 7, {1, 2, 3, 4, 5, 6, 7, 8}),
         {{1, {0x00, 0x07, 1, 2, 3, 4, 5, 6}}}},
        {"a repeated threshold",
         refused(enable(true, 3, {10, 20, 20, 40, 50, 60})),
         {},
         false,
         devio::ErrInvalidArgument},
        {"on with five", refused(enable(true, 3, {10, 20, 30, 40, 50})), {}, false, devio::ErrInvalidArgument},
        {"on with seven", refused(enable(true, 3, {1, 2, 3, 4, 5, 6, 7})), {}, false, devio::ErrInvalidArgument},
        {"off, falling", refused(enable(false, 0, {5, 3})), {}, false, devio::ErrInvalidArgument},
    });

    Latency rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // Sixteen bytes give eight big-endian 16-bit values, and the last pair 01 08 is 264.
    const Bytes sixteen{0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x07, 0x01, 0x08};
    // A fifteen-byte report and any report on function 1 record nothing.
    runEvents(rec, {
                       {0, sixteen, {"onLatencyEvent([1,2,3,4,5,6,7,264])"}},
                       {0, Bytes(sixteen.begin(), sixteen.end() - 1), {}},
                       {1, sixteen, {}},
                   });
    expectThroughRunLoop<Latency>(f,
                                  [&] {
                                      // Through the run loop FF FF reads as unsigned 65535, and
                                      // the values the four bytes do not cover are recorded as
                                      // zero.
                                      table->notify(0, {0xFF, 0xFF, 0x00, 0x02});
                                  },
                                  {"onLatencyEvent([65535,2,0,0,0,0,0,0])"});
}

TEST_F(ConfigFeatureTest, GamingAttachments8120)
{
    auto f = open<IFeature8120GamingAttachments>();
    ASSERT_TRUE(f);
    // Replies start with a count followed by that many IDs: 02 01 04 lists 1 and 4, and 01 03
    // lists 3. Function 2 stores the subscription request.
    table->reply(0, {0x02, 0x01, 0x04}).reply(1, {0x01, 0x03}).write(2, "subscribed");
    std::vector<Attachment> got;
    // list resets the error to 99, stores the getter's result and returns ok as the entry's
    // outcome. The error column alone shows how the getter ended: 0 means it cleared the error,
    // and any other code means it failed.
    const auto list = [&](std::function<std::vector<Attachment>()> read, bool ok) {
        return [&got, read, ok] {
            devio::setError(99);
            got = read();
            return ok;
        };
    };
    const auto supported = [&] { return f->supportedAttachments(); };
    const auto expectGot = [&](std::vector<int> ids) { return [&got, ids] { EXPECT_EQ(numbers(got), ids); }; };
    std::vector<Attachment> ids;
    runTable({
        {"supported 02 01 04", list(supported, true), {{0, {}}}, true, 0, expectGot({1, 4})},
        {"current 01 03", list([&] { return f->currentAttachments(); }, true), {{1, {}}}, true, 0, expectGot({3})},
        {"a count past the reply (short report 03 01 02)",
         list(
             [&] {
                 // The count 3 promises more IDs than the two carried, so the result is empty with
                 // CommandResponseTooShort.
                 table->queueReply({0x03, 0x01, 0x02});
                 model->addFault(sim::Fault::truncate(7).on(0x8120, 0));
                 return f->supportedAttachments();
             },
             true),
         {{0, {}}},
         true,
         devio::CommandResponseTooShort,
         expectGot({})},
        {"an ID outside 1 to 4 (01 05 00)",
         list(
             [&] {
                 // An ID of 5 leaves the result empty and sets ErrInvalidArgument.
                 table->queueReply({0x01, 0x05, 0x00});
                 return f->supportedAttachments();
             },
             true),
         {{0, {}}},
         true,
         devio::ErrInvalidArgument,
         expectGot({})},
        {"none (00 00 00)",
         list(
             [&] {
                 // A zero count is a valid empty list, so the error is cleared to 0.
                 table->queueReply({0x00, 0x00, 0x00});
                 return f->supportedAttachments();
             },
             true),
         {{0, {}}},
         true,
         0,
         expectGot({})},
        {"a refused request",
         list(
             [&] {
                 table->queueError(sim::Hpp20Error::HardwareError);
                 return f->currentAttachments();
             },
             true),
         {{1, {}}},
         true,
         kHardwareError,
         expectGot({})},
        {"subscribe {2, 3}",
         [&] {
             // The request is the count followed by each ID, so {2, 3} goes out as 02 02 03. The
             // caller's vector is left unchanged.
             ids = {Attachment(2), Attachment(3)};
             return f->subscribe(ids);
         },
         {{2, {0x02, 0x02, 0x03}}},
         true,
         -1,
         [&] {
             EXPECT_EQ(numbers(ids), (std::vector<int>{2, 3}));
         }},
        {"subscribe {}",
         [&] {
             // An empty subscription sends only a zero count.
             ids.clear();
             return f->subscribe(ids);
         },
         {{2, {0x00}}}},
        {"subscribe {2, 5}: nothing sent",
         [&] {
             devio::setError(99);
             // An ID above 4 rejects the whole call before anything is sent. The error is preset
             // to 99 to show the rejection writes ErrInvalidArgument.
             ids = {Attachment(2), Attachment(5)};
             return f->subscribe(ids);
         },
         {},
         false,
         devio::ErrInvalidArgument},
        {"subscribe {0}: nothing sent",
         [&] {
             // An ID of 0 is rejected the same way, with nothing sent.
             ids = {Attachment(0)};
             return f->subscribe(ids);
         },
         {},
         false,
         devio::ErrInvalidArgument},
    });

    // The concrete class is reached through base() to test the ID check and the parser directly.
    // Only 1 to 4 are valid, and an empty buffer parses to nothing with CommandResponseTooShort.
    auto feature = std::static_pointer_cast<devio::Feature8120GamingAttachments>(base());
    for (int id : {-1, 0, 1, 2, 3, 4, 5, 255})
        EXPECT_EQ(feature->isValidAttachmentId(id), id >= 1 && id <= 4) << id;
    devio::clearError();
    EXPECT_TRUE(feature->parseForAttachments({}).empty());
    EXPECT_EQ(devio::errcode, devio::CommandResponseTooShort);

    Attachments rec;
    ASSERT_TRUE(rec.attach(f, devio::DeliveryImmediate));
    // A malformed event still calls back: an invalid ID 07, or a count of 2 with only one ID,
    // delivers an empty list. An empty report or a report on function 1 delivers nothing.
    runEvents(rec, {
                       {0, {0x02, 0x01, 0x02}, {"onAttachmentChanged([1,2])"}},
                       {0, {0x01, 0x07}, {"onAttachmentChanged([])"}},
                       {0, {0x02, 0x01}, {"onAttachmentChanged([])"}},
                       {1, {0x01, 0x02}, {}},
                       {0, {}, {}},
                   });
    // Run-loop delivery decodes count 01 and ID 04 into the list [4].
    expectThroughRunLoop<Attachments>(f, [&] { table->notify(0, {0x01, 0x04}); }, {"onAttachmentChanged([4])"});
}

}  // namespace
}  // namespace config_test
