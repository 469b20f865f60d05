"""What a faulty line or sensor does to every n-th frame, for the sensor substitute
(halvorn.sensor.substitute): a byte lost, anywhere in the frame, as a UART overrun loses one; before
the frame, the start of another frame cut short, so stray bytes led by the frame mark, as a
sensor restarting mid-frame sends; after the frame, the header pair or start byte alone, or one
byte of any value (a sensor that adds a check byte the frame layout does not count); NaN, -NaN,
+Inf or -Inf in one channel of a float frame, as a sensor with a failed channel sends.
Works on a halvorn.sensor.catalogue.SensorType without importing the substitute."""

import random


class LineFaults:
    """What a faulty line or sensor does to every n-th frame (see the module text). Its own
    random generator, so that the faults do not change the stray bytes of the same seed."""

    NON_FINITE = (float("nan"), -float("nan"), float("inf"), -float("inf"))

    def __init__(self, t, seed, lose_byte_every=0, cut_frame_every=0, lone_mark_every=0, non_finite_every=0,
                 extra_byte_every=0):
        for every in (lose_byte_every, cut_frame_every, lone_mark_every, non_finite_every, extra_byte_every):
            if every < 0:
                raise ValueError("a fault's period must not be negative")
        if non_finite_every and not t.sends_floats:
            raise ValueError("%s sends counts, which cannot be NaN or infinite" % t.name)
        self.type = t
        self.every = {"byte lost": lose_byte_every, "cut frame": cut_frame_every, "lone mark": lone_mark_every,
                      "non-finite": non_finite_every, "extra byte": extra_byte_every}
        self.sent = {name: 0 for name in self.every}
        self._random = random.Random("line faults %d" % seed)
        self._count = 0
        self._after_last = b""  # a lone mark goes out right after the frame before

    def _due(self, name):
        every = self.every[name]
        if every and self._count % every == 0:
            self.sent[name] += 1
            return True
        return False

    def next_frame(self, raw, between=b""):
        """The bytes of the next frame, with `between` (stray or injected bytes) and what the
        faults put before it, and the raw values that it carries whole, or None."""
        t, r = self.type, self._random
        self._count += 1
        before, self._after_last = self._after_last + between, b""
        if self._due("cut frame"):
            cut = t.encode(t.random_raw(r))
            before += cut[:r.randint(len(t.lead), t.frame_size - 1)]
        if self._due("non-finite"):
            raw = list(raw)
            raw[r.randrange(6)] = r.choice(self.NON_FINITE)
            raw = tuple(raw)
        frame = t.encode(raw)
        if self._due("byte lost"):
            lost = r.randrange(len(frame))
            frame, raw = frame[:lost] + frame[lost + 1:], None
        if self._due("lone mark"):
            self._after_last = t.lead
        if self._due("extra byte"):
            frame += bytes([r.randrange(256)])
        return before + frame, raw
