#include "velmarin_browser_integration.h"

#if JUCE_LINUX
 #include <csignal>
 #include <pthread.h>
#endif

#include "bridge/BrowserComponent.cpp"
#include "bridge/BrowserEventDispatcher.cpp"
#include "bridge/BrowserValueTreeSynchroniser.cpp"
#include "bridge/BrowserIntegrationPluginClient.cpp"
