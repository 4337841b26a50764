// The module's one sample record.
#include "twoport/qavpnpfn.h"

sPERFDBREC PerformRec;
