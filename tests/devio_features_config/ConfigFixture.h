#pragma once
// The fixture of the configuration feature tests: a real devio::Device over a
// simulated core device (sim::CoreDevice) with one sim::TableFeature for the
// feature under test, and shared tables for what every feature has:
//
//   P1 wire     runTable(rows): call -> the requests written to the feature,
//               the result, the last error, the outputs;
//   P2 event    runEvents(recorder, rows): event number and data (exact
//               length, straight into processFeatureReport) -> callbacks;
//   P3 foreign  runForeign(recorder, rows): another program's reply (function,
//               software ID, data) -> callbacks and, optionally, a trace;
//   P4 pending  PendingSettingTest, parametrised by SettingCase (see
//               PendingTest.cpp): settings that meet a disconnected device;
//   P5 claim    ClaimingSetterTest, parametrised by SettingCase: the
//               configuration claim (counted as 0x0020 requests).
//
// Typical use:
//
//     TEST_F(ConfigFeatureTest, Thing)
//     {
//         auto f = open<devio::IFeature40A2FnInversion>();   // table: the simulator side
//         table->reply(0, {0x01, 0x00});
//         bool inverted = false, second = true;
//         runTable({
//             {"get", [&] { return f->GetGlobalFnInversion(inverted, second); }, {{0, {0x00}}}, true, -1,
//              [&] { EXPECT_TRUE(inverted); }},
//         });
//         Recorder rec;                                       // a Recording<...> with its callbacks
//         rec.attach(f, devio::DeliveryImmediate);
//         runForeign(rec, {{1, 3, {0x02}, {"onSettingChange(3,true)"}}});
//     }
//
// Recording<E...> subscribes to a feature's event interfaces and keeps one
// line per callback, made by call("name", args...): "onRawXY(-2,5)",
// "onKeyChange([195,0,0,0])", bools as true/false.
//
// traceOf(run) returns what the library traced to standard output while `run`
// ran (every tag, levels up to 3). A console line drops the function's name
// where the message repeats it, so tests look for the message's tail
// ("(func=0, swid=0x5)") or for messages that do not repeat it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "DeviceFixture.h"
#include "Feature.h"
#include "sim/features/TableFeature.h"

namespace config_test {

using devio::Byte;
using Bytes = std::vector<Byte>;
using Lines = std::vector<std::string>;

// The error code a request gets when the device answers HardwareError.
constexpr long kHardwareError = devio::ErrHpp20Base + sim::Hpp20Error::HardwareError;

// The device's feature object of interface I.
template <class I>
std::shared_ptr<I> of(devio::IDevice& device)
{
    return device.feature<I>();
}

// What the library traces to standard output while `run` runs.
std::string traceOf(const std::function<void()>& run);
// Runs `op`, keeps what it traced in `trace` and returns op's result.
bool traceCall(std::string& trace, const std::function<bool()>& op);
// How often `text` occurs in `trace`.
std::size_t occurrences(const std::string& trace, const std::string& text);

// The factory makes an object of Class (and Interface) for Interface's
// feature ID, with the ID and the index given.
template <class Class, class Interface>
void expectCreatedById(devio::Byte index)
{
    const int id = Interface::FeatureId;
    SCOPED_TRACE(id);
    auto made = devio::Feature::create_feature(id, index, std::weak_ptr<devio::IDevice>());
    ASSERT_TRUE(made);
    EXPECT_TRUE(std::dynamic_pointer_cast<Class>(made));
    EXPECT_TRUE(std::dynamic_pointer_cast<Interface>(made));
    EXPECT_EQ(made->id(), id);
    EXPECT_EQ(made->feature_index(), static_cast<unsigned>(index));
}

namespace detail {
inline void put(std::ostream& out, bool v) { out << (v ? "true" : "false"); }
inline void put(std::ostream& out, const std::string& v) { out << v; }
template <class T>
std::enable_if_t<std::is_integral_v<T>> put(std::ostream& out, T v)
{
    out << static_cast<long long>(v);
}
template <class T>
void put(std::ostream& out, const std::vector<T>& v)
{
    out << '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i)
            out << ',';
        put(out, v[i]);
    }
    out << ']';
}
}  // namespace detail

// "name(a,b,c)".
template <class... A>
std::string call(const char* name, const A&... args)
{
    std::ostringstream out;
    out << name << '(';
    const char* sep = "";
    ((out << sep, detail::put(out, args), sep = ","), ...);
    out << ')';
    return out.str();
}

// A subscriber to event interfaces E... of one source (thread-safe). A test
// derives from it, overrides the callbacks and records each with add().
template <class... E>
class Recording : public devio::Subscriber<E>... {
public:
    using Source = typename std::tuple_element_t<0, std::tuple<E...>>::Source;

    // Subscribes to every interface; true when all subscriptions were made.
    bool attach(const std::shared_ptr<Source>& source, devio::Delivery delivery)
    {
        return (devio::Subscriber<E>::subscribe(source, delivery) && ...);
    }
    Lines got() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    // The lines recorded since the last take().
    Lines take()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Lines out;
        out.swap(lines_);
        return out;
    }
    std::size_t size() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_.size();
    }

protected:
    template <class... A>
    void add(const char* name, const A&... args)
    {
        std::string line = call(name, args...);
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(std::move(line));
    }

private:
    mutable std::mutex mutex_;
    Lines lines_;
};

// P1: one call and what it must write and give back.
struct Sent {
    unsigned function;
    Bytes params;
};
struct WireRow {
    std::string what;
    std::function<bool()> call;        // may arrange the simulator first (queueReply ...)
    std::vector<Sent> sent;            // the requests to the feature, in order (empty: none)
    bool ok = true;                    // the call's result
    long error = -1;                   // the last error after the call (-1: not checked)
    std::function<void()> check = {};  // checks the outputs
};

// P2: an event of exact length and the callbacks it makes (none: empty).
struct EventRow {
    int event;
    Bytes data;
    Lines expected;
};

// P3: another program's reply to the feature and the callbacks it makes; a
// non-empty `trace` must appear among the traces.
struct ForeignRow {
    unsigned function;
    unsigned swid;
    Bytes data;
    Lines expected;
    std::string trace = {};
};

class ConfigFeatureTest : public devio_test::DeviceTest {
protected:
    void SetUp() override;

    // Builds the device over a sim::CoreDevice with a TableFeature for `id`
    // (in `table`); with `paired` the device sits behind a receiver.
    void buildWith(std::uint16_t id, bool paired = false);

    // buildWith(I's feature) and the device's object of interface I.
    template <class I>
    std::shared_ptr<I> open(bool paired = false)
    {
        buildWith(I::FeatureId, paired);
        auto made = device->feature<I>();
        EXPECT_TRUE(made) << "error " << devio::errcode;
        return made;
    }

    // The device's object for the feature under test, as a devio::Feature.
    std::shared_ptr<devio::Feature> base();
    Byte featureIndex() const { return model->indexOf(featureId); }
    // The requests written to the feature under test (or to `id`), in order.
    std::vector<Bytes> sent() const { return sentTo(featureId); }
    std::vector<Bytes> sentTo(std::uint16_t id) const;

    // The report is the request for `function` with exactly `params`, as the
    // feature under test frames it.
    ::testing::AssertionResult IsRequest(const Bytes& report, unsigned function, const Bytes& params) const;

    void runTable(const std::vector<WireRow>& rows);

    // The recorder must be attached with immediate delivery.
    template <class R>
    void runEvents(R& recorder, const std::vector<EventRow>& rows)
    {
        auto feature = base();
        ASSERT_TRUE(feature);
        for (const auto& row : rows) {
            SCOPED_TRACE(call("event", row.event, row.data));
            recorder.take();
            feature->processFeatureReport(row.event, row.data);
            EXPECT_EQ(recorder.take(), row.expected);
        }
    }

    template <class R>
    void runForeign(R& recorder, const std::vector<ForeignRow>& rows)
    {
        auto feature = base();
        ASSERT_TRUE(feature);
        for (const auto& row : rows) {
            SCOPED_TRACE(call("reply", row.function, row.swid, row.data));
            recorder.take();
            const std::string trace =
                traceOf([&] { feature->processUnexpectedResponse(row.function, row.swid, row.data); });
            EXPECT_EQ(recorder.take(), row.expected);
            if (!row.trace.empty()) {
                EXPECT_NE(trace.find(row.trace), std::string::npos) << trace;
            }
        }
    }

    // End to end: `stimulus` makes the simulator send something (an event
    // through table->notify, another program's reply through
    // sendForeignReply); the device decodes it on its input thread and a new
    // R subscribed with delivery 0 receives `expected` from the run-loop
    // queue, and only from there.
    template <class R, class I>
    void expectThroughRunLoop(const std::shared_ptr<I>& feature, const std::function<void()>& stimulus,
                              const Lines& expected)
    {
        R queued;
        ASSERT_TRUE(queued.attach(feature, devio::DeliveryQueued));
        stimulus();
        ASSERT_TRUE(hw->waitIdle());
        EXPECT_EQ(queued.size(), 0u) << "delivered before the run loop ran";
        drain();
        EXPECT_EQ(queued.got(), expected);
    }

    // A software ID other than this program's.
    unsigned otherSwid() const { return device->swid() == 5 ? 6 : 5; }
    // Another program's reply (software ID otherSwid()) to function `fn` of
    // the feature under test, in a long report.
    void sendForeignReply(unsigned fn, const Bytes& data);

    std::shared_ptr<sim::TableFeature> table;
    std::uint16_t featureId = 0;
};

// P4 and P5: one setter of a feature, driven with values 0, 1 and 2. Values
// 0 and 1 set the same setting; 2 sets the same one too, or, for a feature
// with a setting per control, another control's (twoIsAnotherSetting).
struct SettingCase {
    std::string name;                                     // test name suffix
    std::uint16_t id;                                     // feature ID
    unsigned function;                                    // the function the setter sends
    std::string caching;                                  // its caching message ("" for a setter that stores nothing)
    std::function<bool(devio::IDevice&, int value)> set;  // calls the setter with value 0, 1 or 2
    std::function<Bytes(int value)> params;               // the parameters it sends for that value
    // Readies the device before the setters run (table rows, reads; what it
    // sends is then forgotten); optional.
    std::function<void(sim::TableFeature&, devio::IDevice&)> arrange = {};
    bool twoIsAnotherSetting = false;
};
void PrintTo(const SettingCase& c, std::ostream* out);
struct SettingCaseName {
    std::string operator()(const ::testing::TestParamInfo<SettingCase>& info) const { return info.param.name; }
};

class SettingTest : public ConfigFeatureTest, public ::testing::WithParamInterface<SettingCase> {
protected:
    // Builds the device; the table stores and echoes what the setter sends.
    void openSetting(bool paired = false);
    bool set(int value) { return GetParam().set(*device, value); }
    // The parameters of each setter request the simulator received.
    std::vector<Bytes> written() const { return table->received(GetParam().function); }
    std::vector<Bytes> expected(const std::vector<int>& values) const;
};

class PendingSettingTest : public SettingTest {
protected:
    // Stores value 1 while the link is down; when the link is back, the
    // connect's replay makes its claim and, before the stored value is
    // written, `set(value)` is called: on the replaying thread itself (by a
    // subscriber) or on a thread started there, after the link went down
    // again when `linkLost`. Returns the setter's result once it returned.
    bool setDuringTheReplay(int value, bool otherThread, bool linkLost);
};
class ClaimingSetterTest : public SettingTest {};

}  // namespace config_test
