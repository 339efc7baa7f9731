import { mount } from '../mount';
import { Overlay } from './Overlay';
import './overlay.css';

mount(<Overlay />);
