/*
 * Checks that HotplugListeners stays consistent when listener callbacks subscribe or unsubscribe
 * listeners while an arrival or removal is being delivered. Harness names each listener by a
 * letter and keeps its token under that name. On every call a listener appends to a shared trace,
 * after first running an optional action on the harness. Each Case's setUp subscribes listeners in
 * order, then the test sends one arrival and one removal and compares the trace. The expected
 * traces show that a listener removed mid-delivery is skipped for the rest of it, one added
 * mid-delivery is first called by the next delivery, and removing a token twice changes nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/hid/Backend.h"

namespace {

using platform::hid::DeviceNode;
using platform::hid::HotplugListener;
using platform::hid::HotplugListeners;

// Listeners named by a letter that record their calls ("A+" an arrival,
// "A-" a removal) and may act on the listener set from inside the call.
struct Harness {
    HotplugListeners listeners;
    // Names stay here after remove, so a lookup by name still finds the token of a listener that
    // is gone; the guards in the cases rely on this.
    std::map<std::string, uint64_t> tokens;
    std::vector<std::string> trace;

    void add(const std::string& name, std::function<void(Harness&)> action = nullptr)
    {
        // The action runs first: a listener that unsubscribed itself still uses its own state afterwards.
        auto record = [this, name, action](const char* what) {
            // action defaults to null, in which case the listener only records.
            if (action)
                action(*this);
            trace.push_back(name + what);
        };
        // Adding a name again overwrites its token here, leaving the earlier listener subscribed
        // with no name to remove it by.
        tokens[name] = listeners.add(
            HotplugListener{[record](const DeviceNode&) { record("+"); }, [record](uint64_t) { record("-"); }});
    }
    // tokens.at throws std::out_of_range for a name never added.
    void remove(const std::string& name) { listeners.remove(tokens.at(name)); }
};

struct Case {
    const char* name;
    std::function<void(Harness&)> setUp;
    std::vector<std::string> expected;  // over one arrival, then one removal
};

// Lets gtest print a Case by its name in failure messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HotplugListenersChangedFromInside : public ::testing::TestWithParam<Case> {};

TEST_P(HotplugListenersChangedFromInside, EachNotificationGoesOverTheListenersOfItsStart)
{
    Harness h;
    GetParam().setUp(h);
    h.listeners.notifyArrival(DeviceNode{});
    // The removal callback ignores its argument, so the value 1 only has to reach notifyRemoval.
    h.listeners.notifyRemoval(1);
    EXPECT_EQ(h.trace, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HotplugListenersChangedFromInside,
                         ::testing::Values(Case{"UnsubscribesItself",
                                                [](Harness& h) {
                                                    h.add("A", [](Harness& x) { x.remove("A"); });
                                                    h.add("B");
                                                },
                                                {"A+", "B+", "B-"}},
                                           Case{"UnsubscribesALaterOne",
                                                [](Harness& h) {
                                                    h.add("A", [](Harness& x) {
                                                        // On the removal pass B is already gone but its name
                                                        // remains, so A removes B a second time; the
                                                        // expected A-, C- shows that the repeat changes
                                                        // nothing.
                                                        if (x.tokens.count("B") != 0)
                                                            x.remove("B");
                                                    });
                                                    h.add("B");
                                                    h.add("C");
                                                },
                                                {"A+", "C+", "A-", "C-"}},
                                           Case{"UnsubscribesAnEarlierOne",
                                                [](Harness& h) {
                                                    h.add("A");
                                                    h.add("B", [](Harness& x) { x.remove("A"); });
                                                },
                                                {"A+", "B+", "B-"}},
                                           Case{"SubscribesANewOne",
                                                [](Harness& h) {
                                                    h.add("A", [](Harness& x) {
                                                        // Without the guard the removal pass would subscribe
                                                        // a second D and overwrite its token.
                                                        if (x.tokens.count("D") == 0)
                                                            x.add("D");
                                                    });
                                                },
                                                {"A+", "A-", "D-"}},
                                           Case{"UnsubscribesEveryone",
                                                [](Harness& h) {
                                                    h.add("A", [](Harness& x) {
                                                        // Only the listener set changes, never the map being
                                                        // iterated; A removes itself too, yet its record
                                                        // still runs afterwards and writes A+.
                                                        for (auto& [name, token] : x.tokens)
                                                            x.listeners.remove(token);
                                                    });
                                                    h.add("B");
                                                },
                                                {"A+"}}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
