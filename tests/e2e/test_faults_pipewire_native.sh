# A sound server that hangs or dies, through PipeWire's own stream: the window keeps
# answering, the program ends with its settings written, nothing spins, and
# the failure box says what is wrong.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/port_lib.sh"
. "$(dirname "$0")/faults.sh"
faults_all pipewire-native
echo "ok"
