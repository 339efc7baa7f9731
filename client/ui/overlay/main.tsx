import { mount } from '../mount';

mount(<div data-page="overlay" />);
