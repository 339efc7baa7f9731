import { mount } from '../mount';
import { Shell } from './Shell';

mount(<Shell />);
