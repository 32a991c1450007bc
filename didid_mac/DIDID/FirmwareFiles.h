// The files of an update on their one road to the engine that writes them:
// read once with the library's bounded reader (FSRepository, one size
// setting), then parsed once by the engine, which keeps the lines for its
// download. The file check of a client (DJ_CheckFirmwareFiles) and an update
// take the same road.
#pragma once

#include "DJTypes.h"

class DFUProtocol;
struct SFirmware;

// The path into a record's file name; false when it does not fit.
bool SetFileName(SFirmware& file, const char* path);

// Reads the firmware file and the signature file (when given) into their
// records: 0, or 11 when one cannot be read whole ("Firmware file could not be
// read" in the engine log). The states of the files go to `check`.
DJ_STATUS ReadFirmwareFiles(SFirmware& firmware, SFirmware* signature, DJ_FILECHECK& check);

// Has the engine parse and check the files read; then refuses an image made
// for the simulated devices (the test marker at its address 0) unless
// check.acceptTestImage: 0, or 11 with the reason in the engine log.
DJ_STATUS CheckFirmwareImage(DFUProtocol& engine, const SFirmware& firmware, const SFirmware* signature,
                             DJ_FILECHECK& check);

// Both steps.
DJ_STATUS LoadFirmwareFiles(DFUProtocol& engine, SFirmware& firmware, SFirmware* signature, DJ_FILECHECK& check);
