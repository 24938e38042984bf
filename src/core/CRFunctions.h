// CRFunctions: the small routines every layer shares.
#pragma once

#include "core/CRFunctions.Date.h"
#include "core/CRFunctions.Runtime.h"
#include "core/CRFunctions.Text.h"
