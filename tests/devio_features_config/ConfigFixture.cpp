/*
 * Implements the helpers of the configuration feature tests: capturing what the library traces to
 * standard output, counting substrings, building a device over a simulated core with one
 * table-driven feature, and picking out and checking the requests sent to that feature. traceOf
 * changes the global tracing switches while its callback runs and then restores them. runTable
 * clears the model's requests and the last error before each row, so each row is judged only by
 * its own call. openSetting must run before set or written, since it builds the device and
 * arranges the table.
 */
#include "ConfigFixture.h"

#include <cstdio>

#include "Feature0020ConfigChange.h"
#include "XLogSettings.h"
#include "xlog.h"

namespace config_test {

std::string traceOf(const std::function<void()>& run)
{
    devio::xLogInit();  // so that initialisation cannot change the switches meanwhile
    const std::uint32_t output = devio::gTracingOutput, level = devio::gTracingLevel, tagLevel = devio::gLogTagLevel;
    // Keeps the file output bit as it was but always turns standard output on, so the capture
    // below sees every trace line.
    devio::gTracingOutput = devio::TraceToStdout | (output & devio::TraceToFile);
    devio::gTracingLevel = 3;
    devio::gLogTagLevel = 3;
    ::testing::internal::CaptureStdout();
    run();
    std::fflush(stdout);
    std::string text = ::testing::internal::GetCapturedStdout();
    devio::gTracingOutput = output;
    devio::gTracingLevel = level;
    devio::gLogTagLevel = tagLevel;
    return text;
}

bool traceCall(std::string& trace, const std::function<bool()>& op)
{
    bool ok = false;
    // op runs inside the capture, so its result is carried out through ok, captured by reference.
    trace = traceOf([&] { ok = op(); });
    return ok;
}

std::size_t occurrences(const std::string& trace, const std::string& text)
{
    std::size_t n = 0;
    // The next search starts after the whole match, so matches never overlap: "aa" is counted once
    // in "aaa".
    for (auto at = trace.find(text); at != std::string::npos; at = trace.find(text, at + text.size()))
        ++n;
    return n;
}

void ConfigFeatureTest::SetUp()
{
    DeviceTest::SetUp();
    // The tables count requests; no test here waits for a timeout.
    devio::Device::set_default_settings(devio_test::answeredSettings());
}

void ConfigFeatureTest::buildWith(std::uint16_t id, bool paired)
{
    if (paired)
        options.path = "USB Receiver@14300000/IOUSBHostInterface@2/dev2";
    // options.path is set before buildOver so the paired device is built with that path.
    core = std::make_shared<sim::CoreDevice>(paired);
    featureId = id;
    table = sim::TableFeature::addTo(core, id);
    buildOver(core, paired);
    log->attach(device);
    EXPECT_TRUE(device->connected());
}

std::shared_ptr<devio::Feature> ConfigFeatureTest::base()
{
    return std::dynamic_pointer_cast<devio::Feature>(device->feature_by_id(featureId));
}

std::vector<Bytes> ConfigFeatureTest::sentTo(std::uint16_t id) const
{
    const Byte index = model->indexOf(id);
    std::vector<Bytes> out;
    // An index of 0 matches nothing, so the result is then empty; byte 2 of a report is the
    // feature index, and reports of three bytes or fewer are skipped.
    for (auto& report : model->requests())
        if (index != 0 && report.size() > 3 && report[2] == index)
            out.push_back(report);
    return out;
}

::testing::AssertionResult ConfigFeatureTest::IsRequest(const Bytes& report, unsigned function,
                                                        const Bytes& params) const
{
    // The expected report is framed with the feature's current index, so a report sent to another
    // feature's index fails.
    const Bytes want = request(featureIndex(), function, params);
    if (report == want)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sent " << ::testing::PrintToString(report) << ", expected "
                                         << ::testing::PrintToString(want);
}

void ConfigFeatureTest::sendForeignReply(unsigned fn, const Bytes& data)
{
    // Byte 3 packs the function into the high nibble and the other software ID into the low one:
    // function 1 with software ID 6 gives 0x16.
    Bytes report{0x11, 0xFF, featureIndex(), Byte(fn << 4 | otherSwid())};
    report.insert(report.end(), data.begin(), data.end());
    model->sendInput(longReport(report));
}

void ConfigFeatureTest::runTable(const std::vector<WireRow>& rows)
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Clearing both first means a row sees only the requests and error from its own call.
        model->clearRequests();
        devio::clearError();
        EXPECT_EQ(row.call(), row.ok);
        if (row.error >= 0) {
            EXPECT_EQ(devio::errcode, static_cast<devio::ErrorCode>(row.error));
        }
        const auto out = sent();
        EXPECT_EQ(out.size(), row.sent.size());
        // Only the common prefix is compared, so a count mismatch, already reported above, never
        // indexes past either vector.
        for (std::size_t i = 0; i < out.size() && i < row.sent.size(); ++i)
            EXPECT_TRUE(IsRequest(out[i], row.sent[i].function, row.sent[i].params)) << "request " << i;
        if (row.check)
            row.check();
    }
}

void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.name; }

void SettingTest::openSetting(bool paired)
{
    buildWith(GetParam().id, paired);
    table->write(GetParam().function, "setting");
    ASSERT_TRUE(base()) << "error " << devio::errcode;
    // The device object learns of its 0x0020 feature while the device is
    // there: it takes a lookup that fails while the device is away for a
    // device without one, and would claim the configuration without a cookie.
    ASSERT_TRUE(device->feature<devio::IFeature0020ConfigChange>());
    if (GetParam().arrange) {
        GetParam().arrange(*table, *device);
        // Forgets the requests and received values the arrangement caused, so later checks of
        // sent() and written() count only the setter's.
        model->clearRequests();
        table->clearReceived();
    }
}

std::vector<Bytes> SettingTest::expected(const std::vector<int>& values) const
{
    std::vector<Bytes> out;
    for (int v : values)
        out.push_back(GetParam().params(v));
    return out;
}

}  // namespace config_test
