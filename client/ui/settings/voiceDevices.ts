// The voice operations the audio tab drives: devices and volume of the main voice session.
export {
  inputDevice,
  listDevices,
  masterVolume,
  outputDevice,
  setInputDevice,
  setMasterVolume,
  setOutputDevice,
  type AudioDevice,
  type AudioDevices,
} from '../../voice';
