/*******************************************************************************
 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 velmarin_browser_integration
  vendor:             velmarin
  version:            1.0.0
  name:               Browser integration
  description:        A JSON message bridge between a web page and a JUCE plug-in.
  dependencies:       juce_gui_extra, juce_audio_processors, juce_data_structures
  minimumCppStandard: 17

 END_JUCE_MODULE_DECLARATION
*******************************************************************************/

#pragma once
#define VELMARIN_BROWSER_INTEGRATION_H_INCLUDED

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_extra/juce_gui_extra.h>
