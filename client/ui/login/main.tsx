import { mount } from '../mount';
import { LoginPage } from './LoginPage';

mount(<LoginPage />);
