"""Training models: the Tube Drive demo model, and capturing a device from a recording of the
capture signal played through it (the signal, the network, the trainer and its measurements)."""
