// The update controller: the maker's companion configuration application,
// quit at start and relaunched at the end. Neither step does anything yet:
// they come with the companion handling. OnClose removes the settings backup
// already.
#include "Q620DFUDlg.h"

void CQ620DFUDlg::ShutdownQworks() {}

void CQ620DFUDlg::RestartQworksIfNeeded() {}
