// Control identifiers of the delay dialog, shared by its resource script and its code.
#pragma once
#define IDD_DELAYS 101
#define IDC_DELAY_LIST 1001
#define IDC_DELAY_EDIT 1002
#define IDC_DELAY_WARNING 1003
#define IDC_DELAY_INTRO 1004
#define IDC_DELAY_LABEL 1005
#define IDC_DELAY_HINT 1006
#define IDC_DELAY_FOLLOW 1007
