#pragma once

#include <AurivoxSharedLimits.h>
#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

// The plug-in's shared vocabulary. Internal linkage on purpose: every source file holds its
// own immutable copy, so any thread may read them without locking.

namespace aurivox_detail
{
    /** The executable or library that holds this code (the plug-in's library inside a host). */
    inline juce::File currentCodeModule()
    {
        return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    }
}

/** Per-user data folder: models, presets, the error log and the browser profile live here.
    The model kit installs models into the same folder (aurivox::shared). */
static const juce::File APP_DATA_FOLDER { juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                                              .getFullPathName()
                                          + "/" + aurivox::shared::dataFolderPath };

/** Where the WebView2 loader library lies for a plug-in and for the standalone application. */
static const juce::File PLUGIN_WEBVIEW2_LOADER = aurivox_detail::currentCodeModule().getParentDirectory().getParentDirectory().getChildFile ("Resources").getChildFile ("webview").getChildFile ("WebView2Loader.dll");
static const juce::File STANDALONE_WEBVIEW2_LOADER = aurivox_detail::currentCodeModule().getParentDirectory().getChildFile ("WebView2Loader.dll");

/** Announced (never stored) on the state tree to ask the processor to reload the model named by model_path. */
static const juce::Identifier HOST_SETSTATE_REQUEST { "HOST_SETSTATE_REQUEST" };

// Automatable parameters (IDs and display names).
static const juce::String P1 { "p1" };
static const juce::String P2 { "p2" };
static const juce::String P3 { "p3" };
static const juce::String P4 { "p4" };
static const juce::String WET_GAIN { "wet_gain" };
static const juce::String DRY_GAIN { "dry_gain" };
static const juce::String INPUT_GAIN { "input_gain" };
static const juce::String OUTPUT_GAIN { "output_gain" };

// Hidden values kept in the same state tree.
static const juce::String MODEL_PATH { "model_path" };
static const juce::String INSTANCE_ID { "instance_id" };
static const juce::String PLUGIN_VERSION { "plugin_version" };
static const juce::String SDK_VERSION { "sdk_version" };
static const juce::String MODEL_ID { "model_id" };
static const juce::String PRESET_ID { "preset_id" };
static const juce::String IS_MODEL_LOADING { "is_model_loading" };
static const juce::String MODEL_METADATA { "model_metadata" };
/** "1" (also when empty or missing, as in states saved before it existed) or "0": whether a .nam
    capture plays at the common loudness its file allows. */
static const juce::String NORMALISE_LOUDNESS { "normalise_loudness" };

static const juce::String PLUGIN_VERSION_TEXT { "1.6.1" };
static const juce::String SDK_VERSION_TEXT { "0.2.3" };

/** Full path of a model file named relative to the models folder. */
inline juce::File modelFileFor (const juce::String& modelPath)
{
    return juce::File (APP_DATA_FOLDER.getFullPathName() + "/" + aurivox::shared::modelsFolderName + "/" + modelPath);
}
