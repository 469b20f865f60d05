"""halvornd's Python side: its client and the rig that runs it between its substitutes.

    client      the XML-RPC service as a front end reaches it (calls that time out)
    recording   get_recent_values followed into CSV, plots, the diagnostics as a readable block
    daemon      the built daemon as a process: start, output, ports, stop
    emptyroot   a root directory with nothing but the daemon, /dev, /proc and /etc/hosts
    rig         the daemon between the controller and sensor substitutes, configured
    controller  the controller substitute (wire, substitute)
    nameserver  a name server substitute (DNS over UDP)
    sensor      the sensor substitute (catalogue, line_faults, substitute)
    soak        the daemon under random faults for a while, judged by its diagnostics
    browser     headless Chromium for the web console
    waiting     waiting for something to happen
    netns       private network namespaces: a veth link to cut, a loopback of one's own

halvornctl, the scripts beside this folder and the tests import it as `halvorn`: a script in
tools/ finds it beside itself; CTest and the scripts/*.sh wrappers put tools/ on PYTHONPATH.
The substitutes share nothing with the daemon's own framing and decoding, on purpose.
"""
