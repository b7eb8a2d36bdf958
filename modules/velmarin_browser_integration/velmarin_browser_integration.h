/*******************************************************************************
 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 velmarin_browser_integration
  vendor:             velmarin
  version:            1.0.0
  name:               Browser integration
  description:        A JSON message bridge between a web page and a JUCE plug-in: the page's
                      browser component, an event dispatcher, a mirror of a value tree and the
                      native functions the page may call.
  dependencies:       juce_gui_extra, juce_audio_processors, juce_data_structures, juce_cryptography
  minimumCppStandard: 17

 END_JUCE_MODULE_DECLARATION
*******************************************************************************/

#pragma once
#define VELMARIN_BROWSER_INTEGRATION_H_INCLUDED

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_cryptography/juce_cryptography.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

/** Development builds with this set to 1 write the page's parameter declarations file. */
#ifndef BROWSER_INTEGRATION_WRITE_PARAMETER_CONFIG_IN_DEBUG
 #define BROWSER_INTEGRATION_WRITE_PARAMETER_CONFIG_IN_DEBUG 0
#endif

#include "bridge/ConfinedFolder.h"
#include "bridge/MessageLimits.h"
#include "bridge/ModelMetadataCache.h"
#include "bridge/ModelLibrary.h"
#include "bridge/SystemOpener.h"
#include "bridge/ValueGuard.h"
#include "bridge/BrowserComponent.h"
#include "bridge/BrowserEventDispatcher.h"
#include "bridge/BrowserValueTreeSynchroniser.h"
#include "bridge/BrowserIntegrationPluginClient.h"
