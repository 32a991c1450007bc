// The update controller: the settings backup's steps (SettingsBackup) in the
// run, on the mouse held: the backup before the bootloader entry (state 2),
// the restore after the update (state 7) and the restore of a copy an
// unfinished earlier run saved.
#include "Q620DFUDlg.h"

bool CQ620DFUDlg::getBootUpEnabled() { return settingsBackup.getBootUpEnabled(device.get()); }

bool CQ620DFUDlg::setBootUpEnabled() { return settingsBackup.setBootUpEnabled(device.get()); }

bool CQ620DFUDlg::BackupFeature1300() { return settingsBackup.BackupFeature1300(device.get()); }

bool CQ620DFUDlg::BackupFeature8100() { return settingsBackup.BackupFeature8100(device.get()); }

bool CQ620DFUDlg::SaveBackupToRegistry() { return settingsBackup.SaveBackupToRegistry(qworksURL); }

bool CQ620DFUDlg::RestoreBackupFromRegistryIfNeeded()
{
    return settingsBackup.RestoreBackupFromRegistryIfNeeded(device.get());
}

bool CQ620DFUDlg::RestoreFeature1300() { return settingsBackup.RestoreFeature1300(device.get()); }

bool CQ620DFUDlg::RestoreFeature8100() { return settingsBackup.RestoreFeature8100(device.get()); }

void CQ620DFUDlg::RemoveBackupFromRegistry() { SettingsBackup::RemoveBackupFromRegistry(); }

void CQ620DFUDlg::ClearNonVolatileSettings() { settingsBackup.ClearNonVolatileSettings(); }

// State 2: the start-up lighting flag and the backup on the request thread,
// then the bootloader entry. A mouse that stops answering cuts the backup
// short; one that refuses a part of it is updated without it.
void CQ620DFUDlg::backUpThenEnterBootloader()
{
    request(device, [this, mouse = device]() -> Continuation {
        const auto read = SettingsBackup::ReadBackup(*mouse);
        return [this, read] { backupDone(read); };
    });
}

void CQ620DFUDlg::backupDone(const SettingsBackup::BackupRead& read)
{
    switch (settingsBackup.BackupTaken(read, device.get(), qworksURL)) {
        case SettingsBackup::Taken::CutShort:
            // The mouse is not sent into its bootloader without its settings.
            // Gone, its removal decides; else the run ends here and the next
            // one backs up again.
            if (!device || device->isRemoved())
                return;
            ShowErrorAndExit();
            return;
        case SettingsBackup::Taken::NotKept:
            settingsCopyNotKept();
            break;
        case SettingsBackup::Taken::Kept:
        case SettingsBackup::Taken::None:
            break;
    }
    EnterDfuMode();
}

// The parts of `copy` still left, onto the mouse held: what it holds of them
// is read first (its state after the flash kept before the first write
// back). Right after this run's flash (`flashedThisRun`) every part that does
// not hold the copy is written; in a later run only the parts that hold the
// copy's or the state this update's own write can leave are written, and
// judged. `then` gets how each part ended.
void CQ620DFUDlg::readHeld(const std::shared_ptr<devio::IDevice>& mouse, const SettingsBackup::SettingsCopy& copy,
                           HeldThen then)
{
    // The lighting first: read whole, it is recorded at once (a run that
    // ends while the profiles are read keeps it); then the profiles.
    auto lighting = copy;
    lighting.profilesLeft = false;
    request(mouse, [this, mouse, copy, lighting, then]() -> Continuation {
        const auto first = SettingsBackup::ReadHeld(mouse, lighting);
        return [this, mouse, copy, first, then] {
            auto recorded = copy;
            settingsBackup.RecordAfterFlash(recorded, first);
            auto profiles = recorded;
            profiles.lightingLeft = false;
            if (first.silent || !profiles.profilesLeft) {
                then(recorded, first);
                return;
            }
            request(mouse, [mouse, recorded, profiles, first, then]() -> Continuation {
                auto held = SettingsBackup::ReadHeld(mouse, profiles);
                held.lighting = first.lighting;
                return [recorded, held, then] { then(recorded, held); };
            });
        };
    });
}

void CQ620DFUDlg::restoreSettings(const SettingsBackup::SettingsCopy& copy, bool flashedThisRun, RestoreThen then)
{
    const auto mouse = device;
    readHeld(mouse, copy,
             [this, mouse, flashedThisRun, then](const SettingsBackup::SettingsCopy& recorded,
                                                 const SettingsBackup::HeldState& held) {
                 const auto plan = settingsBackup.PlanRestore(recorded, held, flashedThisRun);
                 if (!plan.write.lightingLeft && !plan.write.profilesLeft) {
                     then(plan.settled);
                     return;
                 }
                 request(mouse, [mouse, plan, then]() -> Continuation {
                     const auto outcome =
                         SettingsBackup::Merged(plan.settled, SettingsBackup::RestoreSettings(mouse, plan.write));
                     return [then, outcome] { then(outcome); };
                 });
             });
}

void CQ620DFUDlg::restoreProgress(const SettingsBackup::RestoreOutcome& outcome)
{
    if (outcome.profiles == SettingsBackup::PartEnd::Back || outcome.profiles == SettingsBackup::PartEnd::AlreadyBack)
        if (auto view = ui())
            view->addProgress(256);
}

void CQ620DFUDlg::restoreDone(const SettingsBackup::RestoreOutcome& outcome)
{
    restoreProgress(outcome);
    if (outcome.silent || outcome.lighting == SettingsBackup::PartEnd::Stopped ||
        outcome.profiles == SettingsBackup::PartEnd::Stopped)
        restoreStopped_ = true;
    mouseUpToDate = true;
    const auto end = settingsBackup.Restored(outcome);
    // What the restore settled is shown before it is marked.
    showGivenUp(end.givenUp);
    settingsBackup.Said();
    if (end.again) {
        if (device)
            SetTimer(timerRetry, settings.restoreRetryMs);
        return;
    }
    if (outcome.silent) {
        // The mouse answers nothing: the run ends.
        ShowErrorAndExit();
        return;
    }
    SwitchToStateAsync(DFU_STATE_NEXT_STEP);
}

void CQ620DFUDlg::RestoreSavedCopyIfUpToDate()
{
    if (!mouseUpToDate)
        return;
    const auto copy = settingsBackup.SavedCopyToRestore(device.get());
    if (!copy)
        return;
    restoreSettings(*copy, false, [this](const SettingsBackup::RestoreOutcome& outcome) {
        restoreProgress(outcome);
        if (outcome.silent || outcome.lighting == SettingsBackup::PartEnd::Stopped ||
            outcome.profiles == SettingsBackup::PartEnd::Stopped)
            restoreStopped_ = true;
        showGivenUp(settingsBackup.SavedCopyRestored(outcome));
        settingsBackup.Said();
    });
}

void CQ620DFUDlg::settingsReadThenError(const std::string& text)
{
    recordSettingsAfterFlash(device, [this, text] { ShowErrorAndExit(text); });
}

void CQ620DFUDlg::recordSettingsAfterFlash(const std::shared_ptr<devio::IDevice>& mouse, std::function<void()> then)
{
    const auto copy = settingsBackup.CopyToRestore(mouse.get());
    if (!mouse || !copy.any() || (!copy.lightingLeft && !copy.profilesLeft)) {
        then();
        return;
    }
    readHeld(mouse, copy,
             [this, then](const SettingsBackup::SettingsCopy& recorded, const SettingsBackup::HeldState& held) {
                 auto copy = recorded;
                 settingsBackup.RecordAfterFlash(copy, held);
                 then();
             });
}

std::string CQ620DFUDlg::settingsEndText() const
{
    std::string text;
    // The lighting or the profiles given up or left as the user set them, a backup refused ...
    for (const auto& line : settingsBackup.settingsNotBack())
        text += "\n" + line;
    // ... and a copy kept for a later run.
    switch (settingsBackup.SettingsKept()) {
        case SettingsBackup::Kept::None:
            break;
        case SettingsBackup::Kept::ToGoBack:
            text += "\n" + LoadText(restoreStopped_ ? "IDS_SETTINGS_NOT_BACK_YET" : "IDS_SETTINGS_KEPT_FOR_LATER");
            break;
        case SettingsBackup::Kept::NotKnown:
            text += "\n" + LoadText("IDS_SETTINGS_NOT_READ_AFTER_UPDATE");
            break;
        case SettingsBackup::Kept::NotSaved:
            text += "\n" + LoadText("IDS_SETTINGS_NOT_BACK_NOT_KEPT");
            break;
    }
    return text;
}

void CQ620DFUDlg::showGivenUp(const std::vector<std::string>& texts)
{
    for (const auto& text : texts) {
        const std::string now = currentText();
        showTextLine((now.empty() ? "" : now + "\n") + text);
    }
}
