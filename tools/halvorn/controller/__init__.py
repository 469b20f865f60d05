"""The controller substitute: wire (the framing and item types of the real-time data
interface, written from the wire description) and substitute (the server on a loopback
address). It shares no code with the daemon's controller link, on purpose."""
