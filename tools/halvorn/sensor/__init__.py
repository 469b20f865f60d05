"""The sensor substitute: catalogue (the sensor types and their frame encoders), line_faults
(what a bad line does to a frame), substitute (the pseudo-terminal that streams the frames).
It shares no code or table with the daemon's framing and decoding, on purpose."""
