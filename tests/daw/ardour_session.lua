-- The user's steps in Ardour, run by ardour7-lua on the dummy backend (48 kHz, 1024-sample cycles):
--
--   ardour_session.lua create SESSION_DIR NAME TYPE PLUGIN_ID
--       a new session with one stereo audio track, "Signal", the plug-in (TYPE LV2 or VST3)
--       inserted on it, saved
--   ardour_session.lua play-export SESSION_DIR NAME EXPORT_PRESET EXPORT_DIR
--       opens the session (its track holds the signal, its plug-in the state to judge), exports
--       it with the plug-in switched off ("dry"), waits for the latency the plug-in reports to
--       settle, plays three seconds in real time, exports again right after ("played"), and
--       saves the session
--   ardour_session.lua latency SESSION_DIR NAME
--       opens the saved session and reports the latency of the track's plug-in once settled
--
-- Lines for the calling script: "LATENCY <when> <samples>", "EXPORTED <name> <ok>", and
-- "SCRIPT DONE" as the last line of a run that got to its end. A failed step raises an error
-- (ardour7-lua then exits non-zero).

local mode, dir, name = arg[1], arg[2], arg[3]
assert(mode and dir and name, "usage: ardour_session.lua MODE SESSION_DIR NAME ...")

AudioEngine:set_backend("None (Dummy)", "", "")

-- Each line reaches the log at once: should Ardour crash, the log shows how far it got.
local function say(...)
  print(string.format(...))
  io.stdout:flush()
end

-- The one element of an Ardour list, or an error naming how many there are.
local function only(list, what)
  local items = {}
  for item in list:iter() do items[#items + 1] = item end
  assert(#items == 1, string.format("the session has %d %s, expected 1", #items, what))
  return items[1]
end

local function the_track()
  return only(Session:get_tracks(), "tracks")
end

local function the_plugin(track)
  local proc = track:nth_plugin(0)
  assert(not proc:isnil(), "the track holds no plug-in")
  return proc
end

-- The plug-in loads its model on a job of its own after its state arrives, then reports the
-- model's latency. Waits at least `floor` seconds, then until the reported latency has stayed
-- the same for a second (at most 30 s in all); returns it.
local function settled_latency(proc, floor)
  local waited, last, same_for = 0.0, -1, 0.0
  while waited < 30.0 do
    local now = proc:signal_latency()
    if now == last then same_for = same_for + 0.1 else same_for = 0.0 end
    last = now
    if waited >= floor and same_for >= 1.0 then break end
    sleep(0.1)
    waited = waited + 0.1
  end
  return last
end

local function export(preset, folder, file_name)
  say("EXPORTING %s", file_name)
  local exporter = Session:simple_export()
  assert(exporter:set_preset(preset), "Ardour has no export preset " .. preset)
  exporter:set_folder(folder)
  exporter:set_name(file_name)
  local ok = exporter:run_export()
  say("EXPORTED %s %s", file_name, tostring(ok))
  assert(ok, "Ardour's export of " .. file_name .. " failed")
end

if mode == "create" then
  local kind, plugin_id = arg[4], arg[5]
  -- 48 kHz unless the test runs its session at another rate (ardour_daw.sh's RATE argument).
  local rate = tonumber(os.getenv("AURIVOX_DAW_RATE") or "48000")
  assert(create_session(dir, name, rate), "Ardour could not create the session " .. dir)
  local track = only(Session:new_audio_track(2, 2, nil, 1, "Signal", ARDOUR.PresentationInfo.max_order,
                                             ARDOUR.TrackMode.Normal, true), "new tracks")
  local plugin_type = ({ LV2 = ARDOUR.PluginType.LV2, VST3 = ARDOUR.PluginType.VST3 })[kind]
  assert(plugin_type, "unknown plug-in type " .. tostring(kind))
  local proc = ARDOUR.LuaAPI.new_plugin(Session, plugin_id, plugin_type, "")
  assert(not proc:isnil(), "Ardour could not make the " .. kind .. " plug-in " .. plugin_id)
  assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "Ardour could not insert the plug-in")
  assert(Session:save_state("", false, false, false, false, false) == 0, "Ardour could not save the session")
  say("SESSION %s: %d Hz, %d-sample cycles; %s %s inserted on the track", Session:name(),
      Session:nominal_sample_rate(), Session:get_block_size(), kind, plugin_id)

elseif mode == "play-export" then
  local export_preset, export_dir = arg[4], arg[5]
  assert(load_session(dir, name), "Ardour could not load the session " .. dir)
  local track = the_track()
  local proc = the_plugin(track)

  -- What the harness put on the track: one region at 0 s, the session range around it.
  local region = only(track:to_track():playlist():region_list(), "regions on the track")
  local range = Session:locations():session_range_location()
  assert(range, "the session has no session range")
  say("REGION position %d length %d; session range %d..%d", region:position():samples(),
      region:length():samples(), range:start():samples(), range:_end():samples())

  -- The dry export, with the plug-in switched off: the region and the export path alone.
  proc:deactivate()
  export(export_preset, export_dir, "dry")
  proc:activate()

  say("LATENCY before-play %d", settled_latency(proc, 2.0))

  say("ROLLING")
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  sleep(3.0)
  assert(Session:transport_rolling(), "the transport is not rolling")
  say("PLAYED to sample %d", Session:transport_sample())
  Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  for _ = 1, 50 do
    if not Session:transport_rolling() then break end
    sleep(0.1)
  end
  assert(not Session:transport_rolling(), "the transport did not stop")
  say("LATENCY after-play %d", proc:signal_latency())

  export(export_preset, export_dir, "played")
  say("LATENCY after-export %d", proc:signal_latency())
  assert(Session:save_state("", false, false, false, false, false) == 0, "Ardour could not save the session")
  say("SAVED")

elseif mode == "latency" then
  assert(load_session(dir, name), "Ardour could not load the session " .. dir)
  say("LATENCY fresh-load %d", settled_latency(the_plugin(the_track()), 2.0))

else
  error("unknown mode " .. mode)
end

say("CLOSING")
close_session()
say("SCRIPT DONE")

