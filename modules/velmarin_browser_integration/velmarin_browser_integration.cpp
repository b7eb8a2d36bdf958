#include "velmarin_browser_integration.h"
