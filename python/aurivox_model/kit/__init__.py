"""The kit proper: what turns a module into a model file the plug-in loads, and what checks,
describes, times and installs any model file. aurivox_model re-exports its public names."""
