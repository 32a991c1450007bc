#pragma once
// The settings copies kept in the user defaults for a later run: one per
// mouse, each named by the mouse it was taken from (its unit ID, else its
// model and product ID), so that one mouse's run never replaces, marks or
// drops another mouse's copy. They are the array "SettingsCopies", each entry
// a dictionary of the copy's keys ("BackupMouse", "ProfileData", "ProfileId",
// "ResIndex", "ProfileLighting", "BatteryLighting", "DpiLighting",
// "BootUpLighting", "BackupFirmware", "BackupFlashed", "LightingDone",
// "ProfilesDone", "LightingAfterFlash", "ProfilesAfterFlash").
//
// The earlier program kept one copy, its keys at the top of the domain: it
// still loads as the copy of its "BackupMouse", and moves into the array on
// the store's first change. Every change is one write of the domain's file,
// so that a program killed at any point leaves every copy loadable.
//
// A copy at the top of the domain that names no mouse (no "BackupMouse", as
// an earlier updater kept it) cannot be tied to a mouse: it never loads, and
// stays until a run drops it and says so (DropUntied).
//
// Each change answers whether it reached the domain's file; one that did not
// is not kept in memory either, so that what the store holds is what a new
// process would load.
#include <optional>
#include <string>
#include <vector>

#include "SettingsCopy.h"

class SettingsStore {
public:
    // One mouse's copy as it is kept.
    struct Stored {
        std::string mouse;     // the mouse it was taken from
        std::string firmware;  // the firmware the mouse ran then
        bool flashed = false;  // the update it was taken for began writing the mouse's flash
        SettingsCopy copy;     // its parts still left, and their states after the flash
    };

    // The copy of `mouse`, when one is kept.
    static std::optional<Stored> Load(const std::string& mouse);
    // Keeps `stored` as its mouse's copy (in place of the one kept before);
    // false when the user defaults did not reach their file.
    static bool Save(const Stored& stored);
    // The changes below answer false when the file was not reached (nothing
    // to change: true).
    static bool Remove(const std::string& mouse);
    // Every copy kept.
    static std::vector<Stored> All();
    // Removes the copies of which every part went back.
    static bool DropFinished();
    // A copy that names no mouse is kept.
    static bool HoldsUntied();
    // Removes the copy that names no mouse.
    static bool DropUntied();
    // At the end of the program: only the copies that did not get back onto
    // their mice stay (the companion's location does not), and a copy that
    // names no mouse and was not dropped yet; with none, the whole domain
    // goes.
    static void KeepOnlyUnfinished();
};
