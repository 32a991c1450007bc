#pragma once
// A devio::Device over a simulated core device with one more feature whose
// handler the test chooses, and a table runner for byte-exact requests.
#include <functional>
#include <string>

#include "DeviceFixture.h"
#include "sim/features/ScriptedFeature.h"

namespace devio_test {

// One call of a feature operation and the request it must write.
struct RequestRow {
    std::string what;
    std::function<bool()> call;
    int function;  // -1: nothing may be sent
    Bytes params;
    bool ok = true;
    devio::ErrorCode error = 0;  // the last error when ok is false
};

// Short timings with a command timeout long enough that loaded sanitizer
// runs do not retry (and so write a request twice) by accident.
inline void useRoomyTimeout(int ms)
{
    auto settings = fastSettings();
    settings.commandTimeoutMs = ms;
    settings.raisedCommandTimeoutMs = 2 * ms;
    devio::Device::set_default_settings(settings);
}

class FwFeatureTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        devio::Device::set_default_settings(answeredSettings());  // no test here waits for a timeout
    }

    // Adds `handler` to the model and builds the device over it.
    template <class H>
    std::shared_ptr<H> with(std::shared_ptr<H> handler)
    {
        build();
        model->addFeature(handler);
        featureId = handler->id();
        return handler;
    }

    std::shared_ptr<sim::ScriptedFeature> scripted(std::uint16_t id, Byte version = 0)
    {
        return with(std::make_shared<sim::ScriptedFeature>(id, version));
    }

    // The requests the model received for the feature under test.
    std::vector<Bytes> sent()
    {
        const Byte index = model->indexOf(featureId);
        std::vector<Bytes> out;
        for (auto& r : model->requests())
            if (r.size() > 3 && r[2] == index)
                out.push_back(r);
        return out;
    }

    void runTable(const std::vector<RequestRow>& rows)
    {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            model->clearRequests();
            devio::clearError();
            EXPECT_EQ(row.call(), row.ok);
            if (!row.ok) {
                EXPECT_EQ(devio::errcode, row.error);
            }
            const auto out = sent();
            if (row.function < 0) {
                EXPECT_TRUE(out.empty());
            } else {
                ASSERT_EQ(out.size(), 1u);
                EXPECT_EQ(out[0], request(model->indexOf(featureId), unsigned(row.function), row.params));
            }
        }
    }

    // An input report from the feature under test: a notification (swid 0)
    // or another program's reply.
    void inject(unsigned fnOrEvent, unsigned swid, const Bytes& params, Byte reportId = 0x11)
    {
        Bytes r{reportId, 0xFF, model->indexOf(featureId), static_cast<Byte>(fnOrEvent << 4 | swid)};
        r.insert(r.end(), params.begin(), params.end());
        r.resize(sim::reportLength(reportId), 0);
        hw->inject(r);
        ASSERT_TRUE(hw->waitIdle());
    }

    std::uint16_t featureId = 0;
};

}  // namespace devio_test
