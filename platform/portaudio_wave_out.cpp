// PortAudio wave-out: coming.
