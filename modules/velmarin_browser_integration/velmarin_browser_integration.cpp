#include "velmarin_browser_integration.h"

#if JUCE_LINUX
 #include <csignal>
 #include <pthread.h>
#endif

#if ! JUCE_WINDOWS
 #include <dirent.h>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

#include <cstring>

#include "bridge/ConfinedFolder.cpp"
#include "bridge/MessageLimits.cpp"
#include "bridge/SystemOpener.cpp"
#include "bridge/BrowserComponent.cpp"
#include "bridge/BrowserEventDispatcher.cpp"
#include "bridge/BrowserValueTreeSynchroniser.cpp"
#include "bridge/BrowserIntegrationPluginClient.cpp"
