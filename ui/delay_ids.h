// Control identifiers of the timing dialog, shared by its resource script and its code.
#pragma once
#define IDD_DELAYS 101
#define IDC_DELAY_LIST 1001
#define IDC_DELAY_EDIT 1002
#define IDC_DELAY_WARNING 1003
#define IDC_DELAY_INTRO 1004
#define IDC_DELAY_LABEL 1005
#define IDC_DELAY_HINT 1006
#define IDC_DELAY_FOLLOW 1007
#define IDC_DELAY_SPIN 1008
#define IDC_LATE_EDIT 1009
#define IDC_LATE_SPIN 1010
#define IDC_CLICKS 1011
#define IDC_LATE_LABEL 1012
#define IDC_LEVEL_LABEL 1013
#define IDC_LEVEL_EDIT 1014
#define IDC_LEVEL_SPIN 1015
#define IDC_CHANNELS_LABEL 1016
#define IDC_CHANNELS 1017

// The list's columns, left to right. The first carries each output's keep-in-step check box.
// What says whether an output keeps up comes right after its name, in view at the first size.
#define COL_STEP 0
#define COL_OUTPUT 1
#define COL_STATE 2
#define COL_BUFFER 3
#define COL_LOST 4
#define COL_DELAY 5
#define COL_LEVEL 6
#define COL_CHANNELS 7
#define COL_PRIMARY 8
#define COL_DRIFT 9
#define COL_OFFSET 10
#define COLUMNS 11
