import { mount } from '../mount';
import { NotFound } from './NotFound';

mount(<NotFound />);
