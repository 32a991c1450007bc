/*
 * Implements surface tuning. The 9-byte calibration record is read in full, but only its first
 * three bytes are written back, followed by a fixed 0x01. Five calibration steps are sent as bare
 * function numbers. Device events report the end of each calibration phase as Report callbacks.
 */
#include "Feature2240SurfaceTuning.h"

#include <algorithm>

namespace devio {

DEVIO_FEATURE(2240, Feature2240SurfaceTuning)

// Any reply shorter than the record fails with error 2.
bool Feature2240SurfaceTuning::GetCalibrationData(CalibrationData* data)
{
    if (!data) {
        setError(ErrInvalidArgument);
        return false;
    }
    std::vector<Byte> reply;
    // The minimum reply length is the record size of 9, so copy_n never reads past the reply.
    if (!settings::get(*this, kGetCalibrationData, {}, reply, data->bytes.size(), NoCache))
        return false;
    std::copy_n(reply.begin(), data->bytes.size(), data->bytes.begin());
    return true;
}

bool Feature2240SurfaceTuning::SetCalibrationData(CalibrationData* data)
{
    if (!data) {
        setError(ErrInvalidArgument);
        return false;
    }
    // The fourth parameter byte is always 0x01, and record bytes 3 to 8 are not sent.
    return command(kSetCalibrationData, {data->bytes[0], data->bytes[1], data->bytes[2], 0x01});
}

bool Feature2240SurfaceTuning::InitializeCalibration() { return command(kInitializeCalibration); }
bool Feature2240SurfaceTuning::CalibrateShutter() { return command(kCalibrateShutter); }
bool Feature2240SurfaceTuning::CalibrateSqual() { return command(kCalibrateSqual); }
bool Feature2240SurfaceTuning::StopCalibration() { return command(kStopCalibration); }
bool Feature2240SurfaceTuning::ExitCalibrationMode() { return command(kExitCalibrationMode); }

// Event 0 ends the shutter phase, event 1 the surface-quality phase; byte 0
// is 0 on success.
void Feature2240SurfaceTuning::onFeatureReport(int event, const std::vector<Byte>& data)
{
    // Both events need 3 bytes. Shorter ones are dropped without setting an error.
    if (data.size() < 3)
        return;
    // Any nonzero status byte reads as failure. For example, 00 12 34 on event 1 gives success
    // with 0x12 and 0x34, while on event 0 the third byte is unused.
    const bool success = data[0] == 0;
    const Byte value1 = data[1], value2 = data[2];
    if (event == 0) {
        Producer<Report>::produce([success, value1](Report* s) { s->onShutterCalibrationDone(success, value1); },
                                  "Feature2240SurfaceTuning::Report::onShutterCalibrationDone");
    } else if (event == 1) {
        Producer<Report>::produce(
            [success, value1, value2](Report* s) { s->onSqualCalibrationDone(success, value1, value2); },
            "Feature2240SurfaceTuning::Report::onSqualCalibrationDone");
    }
}

}  // namespace devio
